// What one client may hold of the server: the deadlines of every wait that a
// client controls and the size bounds of what it sends. Waits on the upstream
// are not here: a healthy stream or a slow answer is bounded by the upstream
// limits only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnwick::http::limits {

// From the first byte of a request head (HTTP/1.1) or of the preface to its end.
inline constexpr std::chrono::seconds head_timeout{30};
// Keep-alive between two requests; an HTTP/2 connection without open streams.
inline constexpr std::chrono::seconds idle_timeout{60};
// Between two reads of a request body that the handler is waiting for.
inline constexpr std::chrono::seconds body_gap_timeout{30};
// A client that takes none of the answer bytes waiting for it this long is dropped.
inline constexpr std::chrono::seconds write_gap_timeout{30};
// From the end of a request's head to the end of its body, however it trickles.
inline constexpr std::chrono::seconds body_timeout{30};

// Open connections of one server; past it, new connections are closed at once.
inline constexpr std::size_t max_connections = 16384;

// The request line and headers together (HTTP/1.1), or one header block (HTTP/2).
inline constexpr std::size_t max_header_bytes = 64 * 1024;
// Request body bytes held in memory at once by one HTTP/2 connection (an
// HTTP/1.1 connection holds one body at a time), and by all connections of
// the process together. A body that would pass either is dropped as it comes
// and answered 503; the connection goes on. A connection counts a body from
// its first byte to its hand-over, the process until its handler returns
// (with the copies the handler charges); each counts the bytes that came.
inline constexpr std::size_t max_connection_body_bytes = 4 * 1024 * 1024;
inline constexpr std::size_t max_body_bytes_held = 256 * 1024 * 1024;

// Answer bytes one HTTP/2 connection holds unsent; past it, streamed answers
// are not pulled from their sources (their upstream transfers pause) until
// the client takes bytes. A stream whose flow-control window is closed is
// not pulled either while it has bytes waiting.
inline constexpr std::size_t max_connection_answer_bytes = 1024 * 1024;

// One chunk-size line with its extensions, and the trailer section (HTTP/1.1).
inline constexpr std::size_t max_chunk_line_bytes = 4 * 1024;
inline constexpr std::size_t max_trailer_bytes = 16 * 1024;

// HTTP/2: streams open at once, which also bounds the handlers running on one
// connection (those of reset streams included).
inline constexpr std::uint32_t max_concurrent_streams = 128;
// HTTP/2 streams open at once across all connections of the process, with
// the handlers still running for reset ones: each holds a few KB besides
// its body. Past it a new stream gets RST_STREAM REFUSED_STREAM, unless it
// would be its connection's only one.
inline constexpr std::size_t max_open_streams = 16384;
// Frames that carry nothing (empty DATA, SETTINGS, PING) a client may send in
// one second before it is told to calm down and the connection ends.
inline constexpr unsigned max_empty_frames_per_second = 200;
// Streams the client may reset (HTTP/2): this many at once, then this many
// a second as time passes; past it the connection ends.
inline constexpr unsigned max_stream_resets_burst = 1000;
inline constexpr unsigned stream_resets_per_second = 33;
// Header blocks over max_header_bytes one connection may send (each gets
// 431; the last also ends the connection, as does a block four times over).
inline constexpr unsigned max_oversized_header_blocks = 2;

}  // namespace tarnwick::http::limits
