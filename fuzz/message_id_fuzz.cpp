// The Message-ID reader against a small group table: whatever it resolves
// lies inside its group's numbers, and every id the server issues for an
// article in range resolves back to that article.
//
// Input: the low and high numbers of the three groups (six 32-bit words),
// then the text to read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/state.h"
#include "fuzz/fuzz_check.h"
#include "store/spool.h"

namespace {

int32_t read32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return static_cast<int32_t>(v);
}

constexpr int32_t GROUP_IDS[] = {0x0001, 0x00FF, 0xABCD};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 24) return 0;
    strcpy(host_name, "news.example");
    group_count = 3;
    for (int g = 0; g < 3; ++g) {
        group_table[g].group_id = GROUP_IDS[g];
        snprintf(group_table[g].name, sizeof group_table[g].name, "group%d", g);
        group_table[g].low = read32(data + 8 * g);
        group_table[g].high = read32(data + 8 * g + 4);
    }
    std::string text(reinterpret_cast<const char*>(data + 24), size - 24);

    int group = -2, number = 0;
    parse_message_id(text.c_str(), &group, &number);
    FUZZ_CHECK(group >= -1 && group < group_count);
    if (group >= 0) {
        FUZZ_CHECK(text[0] == '<' && strchr(text.c_str(), '@') != nullptr);
        FUZZ_CHECK(number >= group_table[group].low && number <= group_table[group].high);
        // The id the server gives that article reads back to it.
        char id[96];
        format_message_id(id, sizeof id, group, number);
        int again = -1, again_number = 0;
        parse_message_id(id, &again, &again_number);
        FUZZ_CHECK(again == group && again_number == number);
    }

    // Every article in range of every group: its own id resolves to it, also
    // with another host part.
    for (int g = 0; g < 3; ++g) {
        int32_t n = read32(data + 8 * g) ^ (size > 24 ? data[24] : 0);
        if (n < group_table[g].low || n > group_table[g].high) continue;
        char id[96];
        format_message_id(id, sizeof id, g, n);
        int found = -1, found_number = 0;
        parse_message_id(id, &found, &found_number);
        FUZZ_CHECK(found == g && found_number == n);
        message_id_text(id, sizeof id, static_cast<unsigned>(GROUP_IDS[g]), static_cast<unsigned>(n), "x");
        parse_message_id(id, &found, &found_number);
        FUZZ_CHECK(found == g && found_number == n);
    }
    return 0;
}
