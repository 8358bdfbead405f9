// The posting rate (post_rate): how many articles a client address (an IPv6
// /64 as one) and a confirmed user may post a minute. Each of them may post
// rate articles at once and then one more every 60/rate seconds, so over a
// longer time no more than rate a minute get through. A post refused for the
// rate is not counted: a client that keeps posting gets one through per
// interval, not fewer.
//
// The table holds one small record per address or user seen lately and is
// bounded: past its size the key used least recently is dropped (forgetting
// a key only ever lets its next posts through). Thread-safe.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/address_key.h"
#include "base/client_address.h"

class PostRateTable {
public:
    explicit PostRateTable(size_t max_keys) : max_keys_(max_keys < 2 ? 2 : max_keys) {}
    PostRateTable(const PostRateTable&) = delete;
    PostRateTable& operator=(const PostRateTable&) = delete;

    // Counts one post of address, and of user when it is not null, at
    // now_ms (a steady clock in milliseconds) if both are within rate posts
    // a minute (rate above 0). True when the post was counted; false, and
    // nothing counted for either, when one of them is over the rate.
    bool take(const AddressKey& address, const char* user, int rate, long long now_ms);
    // Keys held now.
    size_t size() const;

private:
    struct Record {
        std::string key;
        long long next_us;  // when the key is back to a full minute's posts
    };
    // The record of key, made the most recently used; null when absent.
    Record* find(const std::string& key);
    // Whether a key whose record says next_us may post once more at now_us.
    static bool within(long long next_us, long long now_us, long long interval_us);
    // Counts a post of key at now_us, making its record (and dropping the
    // least recently used one past max_keys_) when there is none.
    void count(const std::string& key, long long now_us, long long interval_us);

    const size_t max_keys_;
    mutable std::mutex lock_;
    std::list<Record> records_;  // most recently used first
    std::unordered_map<std::string, std::list<Record>::iterator> index_;
};

// The server's table: counts one post from addr (and from user, a confirmed
// user's name, when not null) against rate, on the steady clock. True when
// the post may go on.
bool post_rate_take(const ClientAddress& addr, const char* user, int rate);
