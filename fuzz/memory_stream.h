// What a client sends, held in memory and handed to the line reader in
// chunks, as a socket would deliver it: the fuzz targets of the request and
// POST readers share it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "connection/session.h"

struct MemoryStream {
    const uint8_t* data;
    size_t size;
    size_t pos;
    size_t chunk;  // bytes per refill at most
};

inline MemoryStream stream;

// The refill the line reader calls: the next chunk, 0 once all is read.
inline int refill_from_memory(Session* s) {
    size_t n = std::min({stream.chunk, stream.size - stream.pos, static_cast<size_t>(s->in_buff_size)});
    memcpy(s->in_buf, stream.data + stream.pos, n);
    stream.pos += n;
    return static_cast<int>(n);
}
