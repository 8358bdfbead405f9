// Text formatted with the printf conventions, never cut: in a 1024-byte area
// on the stack when it fits (every reply and trace line but the raw send
// blocks does), else in a block of its own size.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <memory>

// Longest decimal text of a 32-bit int: a sign and ten digits.
constexpr size_t DECIMAL_TEXT_SIZE = 11;

// Writes value as "%d" would (no NUL) at out, which has room for
// DECIMAL_TEXT_SIZE bytes; returns the length. For the hot paths (status
// lines, article paths, overview lines) that would otherwise run a format
// per article.
size_t decimal_text(char* out, int value);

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
