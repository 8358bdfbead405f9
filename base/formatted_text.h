// Text formatted with the printf conventions, never cut: in a 1024-byte area
// on the stack when it fits (every reply and trace line but the raw send
// blocks does), else in a block of its own size.
#pragma once

#include <cstdarg>
#include <memory>

class FormattedText {
public:
    FormattedText(const char* format, va_list args);
    FormattedText(const FormattedText&) = delete;
    FormattedText& operator=(const FormattedText&) = delete;

    char* data() { return text_; }  // NUL-terminated, writable
    int length() const { return length_; }

private:
    char small_[1024];
    std::unique_ptr<char[]> large_;
    char* text_ = small_;
    int length_ = 0;
};
