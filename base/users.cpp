// The user table: entries in order, a hash index by name, texts in blocks.
#include "base/users.h"

#include <cstring>

UserTable user_table;
int user_count;

namespace {

// FNV-1a: cheap, and an attacker who picks names only slows the index down
// (probes), never breaks it.
uint32_t name_hash(const char* name, size_t length) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < length; i++) h = (h ^ static_cast<unsigned char>(name[i])) * 16777619u;
    return h;
}

}  // namespace

const char* TextStore::keep(const char* text, size_t length) {
    if (length + 1 > BLOCK) return nullptr;  // never: texts are at most a few hundred bytes
    if (used_ + length + 1 > BLOCK) {
        blocks_.push_back(std::make_unique<char[]>(BLOCK));
        used_ = 0;
    }
    char* out = blocks_.back().get() + used_;
    memcpy(out, text, length);
    out[length] = '\0';
    used_ += length + 1;
    return out;
}

void TextStore::clear() {
    blocks_.clear();
    used_ = BLOCK;
}

void UserTable::clear() {
    entries_.clear();
    entries_.shrink_to_fit();
    slots_.clear();
    slots_.shrink_to_fit();
    texts_.clear();
    user_count = 0;
}

int UserTable::add_kept(const char* name, const char* password) {
    UserEntry u{};
    u.name = name;
    u.password = password;
    entries_.push_back(u);
    int user = static_cast<int>(entries_.size()) - 1;
    if (slots_.size() < 2 * entries_.size()) {
        // Grown fourfold and filled again from the entries, so each user is
        // indexed a bounded number of times over all growths.
        size_t n = slots_.empty() ? 64 : slots_.size() * 4;
        slots_.assign(n, -1);
        for (int i = 0; i < user; i++) index(i);
    }
    index(user);
    user_count = size();
    return user;
}

int UserTable::add(const char* name, size_t name_length, const char* password, size_t password_length) {
    const char* n = texts_.keep(name, name_length);
    const char* p = texts_.keep(password, password_length);
    return add_kept(n, p);
}

void UserTable::index(int user) {
    const char* name = entries_[static_cast<size_t>(user)].name;
    size_t length = strlen(name);
    size_t mask = slots_.size() - 1;
    for (size_t i = name_hash(name, length) & mask;; i = (i + 1) & mask) {
        int32_t& slot = slots_[i];
        // A later user of the same name takes the earlier one's slot.
        if (slot < 0 || strcmp(entries_[static_cast<size_t>(slot)].name, name) == 0) {
            slot = user;
            return;
        }
    }
}

int UserTable::find(const char* name, size_t length) const {
    // No stored name holds a NUL.
    if (slots_.empty() || memchr(name, '\0', length) != nullptr) return -1;
    size_t mask = slots_.size() - 1;
    for (size_t i = name_hash(name, length) & mask;; i = (i + 1) & mask) {
        int32_t slot = slots_[i];
        if (slot < 0) return -1;
        const char* candidate = entries_[static_cast<size_t>(slot)].name;
        if (strnlen(candidate, length + 1) == length && memcmp(candidate, name, length) == 0) return slot;
    }
}

size_t UserTable::bytes() const {
    return entries_.capacity() * sizeof(UserEntry) + slots_.capacity() * sizeof(int32_t) + texts_.bytes();
}

int find_user(const char* name) { return user_table.find(name, strlen(name)); }
