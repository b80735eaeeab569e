// Fields encoded first and written later: the same bytes and the same
// failures as writing them with putfld2 and recput.
#include "recio_fixture.h"

namespace nephrun::testing {
namespace {

// A record goes to a file by two routes that must agree: putfld2 packs and writes in one call,
// while recpk2, encode_field and write_encoded_field do it in steps. The steps depend on their
// order, since encoding reads the label and payload that recpk2 left in the buffer, and the write
// needs the label_bytes and total that encoding returned. Results are compared as whole files or
// against bytes laid out by FileBytes.
class Encoding : public RecioTest {};

// The buffer is sized by encoded_field_bytes before encode_field fills it. Comparing total with
// that size makes sure the two length calculations agree; if they did not, the encoding could run
// past the buffer or leave a tail unwritten.
std::vector<unsigned char> encode(integer* ibuf, std::size_t& label_bytes, std::size_t& total) {
  std::vector<unsigned char> bytes(encoded_field_bytes(ibuf));
  encode_field(ibuf, bytes.data(), label_bytes, total);
  EXPECT_EQ(total, bytes.size());
  return bytes;
}

TEST_F(Encoding, SameBytesAsPutfld2) {
  std::vector<integer> a(8 + 400), b(8 + 400);
  std::vector<real> g(300), h(300);
  // Both routes need the same starting values, because packing replaces a field with what its
  // codes decode to. The changed fields carry over to the next label and are compared at the end.
  for (int i = 0; i < 300; ++i) g[i] = h[i] = 250.0 + 0.37 * i;
  const Label fields[] = {make_label("GRID", 12, "TEMP", 850, 30, 10, 1, 4),
                          make_label("GRID", 12, "SHUM", 850, 30, 10, 1, 1),
                          make_label("LABL", 0, "INFO", 0, 0, 0, 0, 1)};
  bind_binary(11, path("direct"));
  bind_binary(12, path("encoded"));
  for (const Label& l : fields) {
    std::copy(l.begin(), l.end(), a.begin());
    std::copy(l.begin(), l.end(), b.begin());
    putfld2(11, g.data(), a.data(), 400);
    recpk2(b.data(), 400, h.data());
    std::size_t label_bytes = 0, total = 0;
    std::vector<unsigned char> bytes = encode(b.data(), label_bytes, total);
    // The size of the label part does not depend on the payload; the 8 label words account for 64
    // of these bytes.
    EXPECT_EQ(label_bytes, 72u);
    write_encoded_field(12, bytes.data(), label_bytes, total);
  }
  // Both units are closed before the files are read, so that everything written is in them.
  close_unit(11);
  close_unit(12);
  EXPECT_EQ(read_file(path("encoded")), read_file(path("direct")));
  EXPECT_EQ(g, h);
}

TEST_F(Encoding, FailuresKeepTheirCodes) {
  std::vector<integer> big(8 + 600000, 1);
  Label l = make_label("GRID", 0, "TEMP", 1, 600000, 1, 0, 0);
  std::copy(l.begin(), l.end(), big.begin());
  std::size_t label_bytes = 0, total = 0;
  std::vector<unsigned char> bytes = encode(big.data(), label_bytes, total);
  // Encoding has already succeeded in the parent, so the child can fail in the write alone. That
  // late failure must still carry the RECPUT name and code -2.
  EXPECT_EXIT(
      {
        bind_child_log();
        bind_binary(12, "/dev/full");
        write_encoded_field(12, bytes.data(), label_bytes, total);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(child_log(),
            (std::vector<std::string>{"0*** ERROR *** WRITE FAILED ON UNIT 12 FILE /dev/full: No space left on device",
                                      xit_banner("RECPUT", -2)}));
}

TEST_F(Encoding, WordsInBigEndianOrderAtEveryLength) {
  // Lengths around the four words a step of the byte reversal, and one past
  // the chunk of 1,024 words the direct write converts at a time, encoded and
  // written against the layout built byte by byte.
  for (integer n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1029}) {
    std::vector<real> g(static_cast<std::size_t>(n));
    std::vector<integer> words;
    for (integer i = 0; i < n; ++i) {
      // The exponent bits keep each number in the range 1 to 2, clear of negative zero, which the
      // conversion would alter. The fraction differs from word to word and byte to byte: i = 1
      // gives 3FF1020304050607, so swapped bytes or words cannot pass unnoticed.
      words.push_back(static_cast<integer>(0x3FF0000000000000ULL |
                                           ((static_cast<std::uint64_t>(i) * 0x0001020304050607ULL) & 0x000FFFFFFFFFFFFFULL)));
      g[static_cast<std::size_t>(i)] = from_bits(words.back());
    }
    const std::string want = FileBytes().label("GRID", 3, "TEMP", 1, n, 1, 0, 0).numbers(words).str();
    const std::string what = "n=" + std::to_string(n);
    std::vector<integer> ibuf(8 + static_cast<std::size_t>(n));
    const Label l = make_label("GRID", 3, "TEMP", 1, n, 1, 0, 0);
    std::copy(l.begin(), l.end(), ibuf.begin());
    // Packing works on a copy, which leaves g untouched for the direct write below.
    std::vector<real> h = g;
    recpk2(ibuf.data(), n, h.data());
    std::size_t label_bytes = 0, total = 0;
    const std::vector<unsigned char> bytes = encode(ibuf.data(), label_bytes, total);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), want) << what;

    std::copy(l.begin(), l.end(), ibuf.begin());
    bind_binary(11, path("direct"));
    putfld2(11, g.data(), ibuf.data(), n);
    close_unit(11);
    EXPECT_EQ(read_file(path("direct")), want) << what;
  }
}

}  // namespace
}  // namespace nephrun::testing
