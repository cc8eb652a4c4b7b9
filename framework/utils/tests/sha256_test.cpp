// SHA-256 and the hasher object.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "utils/sha256.h"

namespace {

using tyk::crypto::CSHA256Wrapper;

// Lower-case hex, high nibble first: byte 0xAB becomes "ab", so a 32-byte digest gives 64
// characters.
std::string hex(const std::vector<uint8_t>& digest) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) out += d[b >> 4], out += d[b & 15];
  return out;
}

// Digest of a whole message fed through a single Update call.
std::string sha(const std::string& message) {
  CSHA256Wrapper h;
  h.Update(message.data(), message.size());
  return hex(h.Finalize());
}

// Known digests around the 64-byte block: the empty and 3-byte messages, exactly one block, a
// 112-byte two-block message and a million bytes spanning many blocks.
TEST(Sha256, StandardVectorsAndBlockBoundaries) {
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 55 bytes: the padding and the length still fit the block.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      // 56 bytes: the length spills into a second block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha(c.message), c.digest) << c.message.size() << " bytes";
}

// 1000 bytes (byte i is the low byte of i*7+3) are fed in pieces that fall short of, match and
// straddle the 64-byte block. Step 63, for example, gives fifteen pieces of 63 and a last one of
// 55. Every split must equal the one-call digest.
TEST(Sha256, PiecesOfAnySizeGiveTheSameDigest) {
  std::string message;
  for (int i = 0; i < 1000; ++i) message += static_cast<char>(i * 7 + 3);
  const std::string whole = sha(message);
  for (size_t step : {1u, 3u, 63u, 64u, 65u, 127u, 500u}) {
    CSHA256Wrapper h;
    for (size_t at = 0; at < message.size(); at += step)
      h.Update(message.data() + at, std::min(step, message.size() - at));
    EXPECT_EQ(hex(h.Finalize()), whole) << step;
  }
}

// Finalize resets the hasher: a second Finalize with no input in between yields the empty-message
// digest.
TEST(Sha256, FinalizeStartsAnew) {
  CSHA256Wrapper h;
  h.Update("abc", 3);
  EXPECT_EQ(hex(h.Finalize()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(h.Finalize()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A stream that cannot be rewound.
class ForwardOnly : public std::streambuf {
 public:
  // Serves its own copy of the text as the get area; both seek overrides return -1, so every seek
  // or rewind on this stream fails.
  explicit ForwardOnly(std::string s) : s_(std::move(s)) { setg(s_.data(), s_.data(), s_.data() + s_.size()); }

 protected:
  pos_type seekoff(off_type, std::ios::seekdir, std::ios::openmode) override { return pos_type(off_type(-1)); }
  pos_type seekpos(pos_type, std::ios::openmode) override { return pos_type(off_type(-1)); }

 private:
  std::string s_;
};

// The stream is at its end with eofbit set, yet the digest covers all five bytes, so
// UpdateFromStream has to clear the state and rewind before reading.
TEST(Sha256, StreamsAreHashedFromTheirBeginningWhenTheyCanBe) {
  std::istringstream in("xxabc");
  char skip[2];
  in.read(skip, 2);
  in.get();  // leaves the stream in the middle
  std::string rest;
  in >> rest;  // and at its end, with eofbit set
  CSHA256Wrapper h;
  h.UpdateFromStream(in);
  EXPECT_EQ(hex(h.Finalize()), sha("xxabc"));

  ForwardOnly buffer("xxabc");
  std::istream forward(&buffer);
  forward.read(skip, 2);
  // Here the rewind fails, so hashing continues from the current position and covers only "abc".
  h.UpdateFromStream(forward);
  EXPECT_EQ(hex(h.Finalize()), sha("abc"));
  EXPECT_TRUE(forward.fail());  // the failed seek is left on the stream
}

}  // namespace
