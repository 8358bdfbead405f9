// The host-token parser: any token either fails (with a reason for the
// prefix and IPv6 forms) or gives a rule that holds its own address, holds
// nothing outside its bounds, and reads back the same from its text.
//
// Host names are not looked up: as in the settings target, net_resolve is
// wrapped (by its C++ symbol name) and resolves only "localhost".
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/client_address.h"
#include "base/settings.h"
#include "connection/access.h"
#include "fuzz/fuzz_check.h"
#include "platform/net.h"

// bool net_resolve(const char*, uint32_t*)
extern "C" bool __wrap__Z11net_resolvePKcPj(const char* name, uint32_t* addr) {
    if (std::strcmp(name, "localhost") != 0) return false;
    *addr = 0x0100007Fu;  // 127.0.0.1 in network byte order
    return true;
}

namespace {

ClientAddress v4_client(uint32_t word) { return ClientAddress(word); }

void check_ipv6_rule(const AddressRange& r) {
    FUZZ_CHECK(r.prefix_bits <= 128);
    FUZZ_CHECK(r.low == 0 && r.high == 0xFFFFFFFFu && !is_end_marker(r));
    for (int bit = r.prefix_bits; bit < 128; bit++)
        FUZZ_CHECK(((r.prefix[bit / 8] >> (7 - bit % 8)) & 1) == 0);
    NetAddress own;
    memcpy(own.bytes, r.prefix, 16);
    FUZZ_CHECK(rule_holds(r, ClientAddress::from_net(own)));
    if (r.prefix_bits > 0) {
        NetAddress outside = own;
        int bit = r.prefix_bits - 1;
        outside.bytes[bit / 8] ^= static_cast<unsigned char>(0x80 >> (bit % 8));
        FUZZ_CHECK(!rule_holds(r, ClientAddress::from_net(outside)));
    }
    // Its text reads back as the same rule.
    char text[NET_IP_TEXT_SIZE];
    std::string again = net_ip_text(own, text);
    if (net_is_mapped_v4(own)) again = "::ffff:" + again;
    again += "/" + std::to_string(r.prefix_bits);
    AddressRange back;
    FUZZ_CHECK(parse_host_pattern(again.c_str(), &back));
    FUZZ_CHECK(same_rule(back, r));
}

void check_ipv4_rule(const AddressRange& r) {
    unsigned char low[4], high[4];
    memcpy(low, &r.low, 4);
    memcpy(high, &r.high, 4);
    for (int i = 0; i < 4; i++) FUZZ_CHECK(low[i] <= high[i]);
    FUZZ_CHECK(!is_end_marker(r));
    FUZZ_CHECK(rule_holds(r, v4_client(r.low)) && rule_holds(r, v4_client(r.high)));
    FUZZ_CHECK(rule_holds(r, ClientAddress::from_net(net_map_v4(r.low))));
    NetAddress loopback6{};
    loopback6.bytes[15] = 1;
    FUZZ_CHECK(!rule_holds(r, ClientAddress::from_net(loopback6)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 300) return 0;
    std::string token(reinterpret_cast<const char*>(data), size);
    token = token.c_str();  // up to the first NUL, as a C string
    AddressRange r{};
    const char* problem = "unset";
    bool ok = parse_host_pattern(token.c_str(), &r, &problem);
    if (!ok) {
        bool new_form = token.find(':') != std::string::npos || token.find('/') != std::string::npos;
        FUZZ_CHECK(new_form ? problem != nullptr : problem == nullptr);
        return 0;
    }
    FUZZ_CHECK(problem == nullptr);
    if (r.ipv6)
        check_ipv6_rule(r);
    else
        check_ipv4_rule(r);
    return 0;
}
