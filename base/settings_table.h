// The numeric and flag settings of zovo.rc as one table: each row names its
// key, the field it fills, how a value is kept in bounds, its range and the
// value every read starts from. The reader, its limits, the defaults, the
// settings check and the README's table of settings all follow from it.
#pragma once

#include <span>
#include <string>

#include "base/settings.h"

// How a row's value is read and kept within lo..hi. The older keys keep the
// forms a stored zovo.rc may rely on; new keys are RANGED.
enum class SettingKind : unsigned char {
    NUMBER,      // any whole number is taken as written; lo..hi is what it means
    RANGED,      // a number outside lo..hi is reported, the line ignored, the earlier value kept
    RAISED,      // taken as written; after the last line a value below lo becomes lo (reported)
    CLAMPED,     // taken as written; after the last line moved into lo..hi (reported)
    EXPIRE,      // the expire line (interval and daily times); an interval 1..lo-1 becomes lo
    PORT,        // taken modulo 65536 (reported when that changes it)
    CACHE_SIZE,  // three counts, each at least lo, at most hi in all
};

struct SettingRow {
    const char* key;                 // as written in zovo.rc, with its colon
    Setting ServerSettings::*field;  // null for port: and cache_size:, which are no single Setting
    SettingKind kind;
    int lo, hi;
    // The value each read starts from, written as in zovo.rc and read by the
    // row's own reader (so "8000 4000 4000" for the three cache counts).
    const char* initial;
    // RANGED: the reason reported with a refused line. RAISED, CLAMPED,
    // EXPIRE, CACHE_SIZE: the name the mended message gives the value.
    const char* message;
    // The default as people read it, where initial is a "not given" mark
    // decided after the last line; null: initial itself.
    const char* shown_default;
};

// Every row, in the order the keys are listed.
std::span<const SettingRow> setting_rows();

// The row of key (with its colon), or null.
const SettingRow* find_setting_row(const char* key);

// The default as the README and --check show it.
std::string setting_default_text(const SettingRow& row);
// The values a row takes, in words: "0..3600", "at least 180", ...
std::string setting_range_text(const SettingRow& row);
// The row's value in the settings now in force.
std::string setting_value_text(const SettingRow& row);
// The README table's first three cells for a row: "| `key:` | default | range |".
std::string setting_markdown_row(const SettingRow& row);
