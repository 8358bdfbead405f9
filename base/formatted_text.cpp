/*
 * Formats into the fixed 1024-byte area first, and only when vsnprintf reports a longer result
 * formats again into a heap block of exactly that length plus the NUL.
 */
#include "base/formatted_text.h"

#include <cstdio>
#include <new>

FormattedText::FormattedText(const char* format, va_list args) {
    va_list again;
    // The first vsnprintf uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    int n = vsnprintf(small_, sizeof small_, format, args);
    if (n < 0) {
        // An encoding error formats nothing.
        small_[0] = '\0';
    } else if (static_cast<size_t>(n) >= sizeof small_) {
        large_.reset(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
        if (large_) {
            vsnprintf(large_.get(), static_cast<size_t>(n) + 1, format, again);
            text_ = large_.get();
            length_ = n;
        }
    } else {
        length_ = n;
    }
    va_end(again);
}

size_t decimal_text(char* out, int value) {
    char digits[DECIMAL_TEXT_SIZE];
    size_t n = 0;
    // Widened before negating: INT_MIN, -2147483648, becomes 2147483648, which an int cannot hold.
    long long v = value;
    const bool negative = v < 0;
    if (negative) v = -v;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (negative) digits[n++] = '-';
    for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return n;
}
