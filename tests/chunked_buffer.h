#ifndef CHUNKED_BUFFER_H
#define CHUNKED_BUFFER_H

// A stream buffer over a text, for the scanner's tests and its fuzzer.

#include <algorithm>
#include <cstddef>
#include <streambuf>
#include <string>
#include <utility>

// Hands out its text a chunk at a time, as a pipe or a terminal does, with
// no room to step back before the chunk in hand; the first chunk may have
// a size of its own, which puts a split anywhere.
class ChunkedBuffer : public std::streambuf {
 public:
  ChunkedBuffer(std::string text, std::size_t chunk, std::size_t first = 0)
      : text_(std::move(text)), chunk_(chunk), first_(first) {}

 protected:
  int_type underflow() override {
    if (gptr() != egptr()) return traits_type::to_int_type(*gptr());
    if (next_ == text_.size()) return traits_type::eof();
    char* start = &text_[next_];
    const std::size_t n =
        std::min(next_ == 0 && first_ > 0 ? first_ : chunk_, text_.size() - next_);
    setg(start, start, start + n);
    next_ += n;
    return traits_type::to_int_type(*start);
  }

 private:
  std::string text_;
  std::size_t chunk_;
  std::size_t first_;
  std::size_t next_ = 0;
};

#endif  // CHUNKED_BUFFER_H
