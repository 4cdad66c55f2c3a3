// Pins the writer's exact output: a corpus of generated blocks (fixed seeds) against the MD5 of
// the frames the writer produced when the table was made. Any change to the matcher or to how
// instructions are chosen shows here even when the output still decodes, so speed work on the
// writer cannot silently change what a backup stores.
#include "LzoPack.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "LzoTestData.h"
#include "MD5.h"

namespace {

// Few distinct bytes: many three-byte agreements whose fourth byte differs, at every distance,
// so both dictionary probes and every distance form are taken.
std::string SmallAlphabet(size_t n, uint32_t seed, uint32_t letters) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>('a' + rng() % letters);
  return s;
}

// Random data in which earlier pieces come back, slightly altered, from near and far: matches of
// every length at distances on both sides of each form's limit.
std::string FarRepeats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s = lzotest::Random(4096, seed + 1);
  while (s.size() < n) {
    // One draw per statement: the order of draws inside one expression is the compiler's choice.
    // The order here (a piece's seed before its length, a match's long-or-short draw before its
    // length) is the one the golden digests below were taken with.
    if (rng() % 3 == 0) {
      const uint32_t pieceSeed = rng();
      const size_t pieceLen = 1 + rng() % 600;
      s += lzotest::Random(pieceLen, pieceSeed);
      continue;
    }
    static const size_t kDistances[] = {2047, 2048, 2049, 16383, 16384, 16385, 49150, 49151, 49152, 60000};
    size_t dist = rng() % 2 ? kDistances[rng() % 10] : 1 + rng() % 50000;
    if (dist > s.size()) dist = s.size();
    const bool longMatch = rng() % 4 == 0;
    const uint32_t lenDraw = rng();
    const size_t len = 3 + lenDraw % (longMatch ? 400 : 12);
    for (size_t i = 0; i < len; ++i) s += s[s.size() - dist];
    if (rng() % 2) s.back() = static_cast<char>(rng());
  }
  s.resize(n);
  return s;
}

// A repeated block, then N literals, then the block again: the literal run forms after a match.
std::string LiteralsBetweenMatches(size_t N, uint32_t seed) {
  const std::string r = lzotest::Random(64, seed);
  return r + r + lzotest::Random(N, seed + 1) + r + lzotest::Random(20, seed + 2);
}

std::vector<std::pair<std::string, std::string>> Corpus() {
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](std::string name, std::string data) { out.emplace_back(std::move(name), std::move(data)); };
  for (size_t n : {1, 2, 3, 4, 5, 9, 12, 13, 14, 15, 16, 17, 18, 21, 22, 23, 24, 31, 32, 273, 274, 2047, 2048, 2049,
                   16383, 16384, 16385, 32767, 32768, 49151, 49152, 49153, 65536, 524288})
    add("random " + std::to_string(n), lzotest::Random(n, 1000 + static_cast<uint32_t>(n)));
  for (int kind = 1; kind <= 3; ++kind)
    for (size_t n : {14, 100, 1000, 4096, 49153, 70000, 524288})
      add("kind " + std::to_string(kind) + " " + std::to_string(n),
          lzotest::Generate(kind, n, 2000 + kind * 31 + static_cast<uint32_t>(n)));
  add("mixed 524288 b", lzotest::Mixed(524288, 4242));
  for (size_t n : {14, 38, 39, 293, 294, 300000}) add("zeros " + std::to_string(n), std::string(n, '\0'));
  std::string ab;
  for (int i = 0; i < 5000; ++i) ab += "ab";
  add("ab run", ab);
  for (uint32_t letters : {2, 4, 16})
    add("alphabet " + std::to_string(letters), SmallAlphabet(524288, 3000 + letters, letters));
  add("far repeats 200000", FarRepeats(200000, 51));
  add("far repeats 524288", FarRepeats(524288, 52));
  for (size_t n : {1, 2, 3, 4, 5, 17, 18, 19, 20, 272, 273, 274, 275, 528, 529})
    add("literals " + std::to_string(n), LiteralsBetweenMatches(n, 4000 + static_cast<uint32_t>(n)));
  return out;
}

struct TGolden {
  const char* Name;
  const char* Md5;  // of the whole frame PackStream writes
};

const TGolden kGolden[] = {
    {"random 1", "25d25e261d52c7ac7ef259d254a4994e"},
    {"random 2", "5e112e4734e7b6dad06ca5f20f020dc6"},
    {"random 3", "bd8939a01bfa1c5e849463795dfb99fc"},
    {"random 4", "8e9af204eba5b9733686de2b0801fe1c"},
    {"random 5", "cca7ede55060b548fb1204c81e97ab9c"},
    {"random 9", "7b7a949da6d81a33200c41b449ee6981"},
    {"random 12", "ca6b8f3843f8b4ce7e295f4fe5b3b9e7"},
    {"random 13", "6202f16459499d8a30e999eff8809d89"},
    {"random 14", "1c37c649e598ef2d15584c71d3a6fee4"},
    {"random 15", "656327679ec5ca5a53f1c870509cfc19"},
    {"random 16", "c6e7611b7b7a59e0b9e9a35dafc99971"},
    {"random 17", "b533474180da99fb258ef3e406de71ef"},
    {"random 18", "4022b25f55a924f1492ad2e2a9248db5"},
    {"random 21", "775139f159599fbe9f2ae2c12b33b579"},
    {"random 22", "08886acd8a131b62543c50f085cecd8c"},
    {"random 23", "d49b570beadfa7f30f2a635fc2c9b80a"},
    {"random 24", "7426a6feac346b244198f82f4a7bcfe1"},
    {"random 31", "084fa9cbaf94639239f9e845dd3cee33"},
    {"random 32", "83defd192f64a6a189867f7dc0f7aa43"},
    {"random 273", "7e9b9c0e89252518f746bcaa726180be"},
    {"random 274", "40406c1cf72caa63a2b54ae9482ffb16"},
    {"random 2047", "4adbfd79d628eee58e3e0730cab7223a"},
    {"random 2048", "50488ec3687b1834384d59e01be7322f"},
    {"random 2049", "ace5445a94b4953b5422501474a941c2"},
    {"random 16383", "5cef1a2ae7a384b5aba39bcddeb8cb5c"},
    {"random 16384", "ad8f54acab2f067ef142b9d4bee0f016"},
    {"random 16385", "5a2b6a58ec3b936ce4737ca2d8bbf9b3"},
    {"random 32767", "aff9112fff5d02c24acf77fece9914e6"},
    {"random 32768", "5f76ee4d595c2fec31400676711f6603"},
    {"random 49151", "a957b93352d2b03e934dc59a8114ed61"},
    {"random 49152", "d56717f7b59c14379a99209f5558500d"},
    {"random 49153", "fb9b54406d3f35e7b995571e53016893"},
    {"random 65536", "7e89a2f006e2379163165e66f032fe0e"},
    {"random 524288", "e09a187858ca67f14cd179f22625ff20"},
    {"kind 1 14", "9635d435e0b3148c5ee9975f2618dd0a"},
    {"kind 1 100", "34be671a7248b8db610cbbf8690240d9"},
    {"kind 1 1000", "becc7362574c164fa5b72102b3d13d2a"},
    {"kind 1 4096", "d43bcb813e7ef6495c97eec0cefe3a54"},
    {"kind 1 49153", "4f72a1b4ca031419547cddd200cd4c12"},
    {"kind 1 70000", "85edd8a2f872a55f7fd2ecef07791ae8"},
    {"kind 1 524288", "8ebe415ea3b44fa281fc4f1f1a0bba41"},
    {"kind 2 14", "d9c766dafd75c1c5546f8533f1ee12d5"},
    {"kind 2 100", "91caa4dc8c95fbadb4aa730b58735edd"},
    {"kind 2 1000", "43fce572285a69e67f2feac69112b962"},
    {"kind 2 4096", "2fd1c8eb3e603b7f8586a41cce234896"},
    {"kind 2 49153", "312bed7444bd8346177db21203cf96c6"},
    {"kind 2 70000", "3e101af7c9e7be3d34923e1b2f0f734a"},
    {"kind 2 524288", "fca30b741c2bd915b3c4bd325cd4f086"},
    {"kind 3 14", "31374f8fbfb15fc6ee4484bc26a95152"},
    {"kind 3 100", "186f3e0d3adb76363030a6017db6266f"},
    {"kind 3 1000", "4d416c63c7219f7715ba9b612eca7ce7"},
    {"kind 3 4096", "49272217bb67efa9fb644a548e398301"},
    {"kind 3 49153", "a60979a67210f6f782a5a1e2ebf93490"},
    {"kind 3 70000", "a48265d0ae4be3ba09a1ef5762379d47"},
    {"kind 3 524288", "d3d6940a1b96ec0a8d9b3c65bf582a3e"},
    {"mixed 524288 b", "1ea6e7548b673b19209999c88c48b142"},
    {"zeros 14", "edca1476511fd763544f89e0c4ac35ab"},
    {"zeros 38", "d4213913cc36be78ed4a1853e7dda640"},
    {"zeros 39", "596dc9490cea4f9aafce2deb0c6c4353"},
    {"zeros 293", "aab136b92bb0f0099652816371bc450d"},
    {"zeros 294", "b34ba837bf6b6dd9c08d79b746ab0514"},
    {"zeros 300000", "ae4b3e91888856fb334f5ddaa8c5618c"},
    {"ab run", "6d4f0d89dae9850568ba7be05912a309"},
    {"alphabet 2", "244e60bea4f433de2f48d413dcc6cb0e"},
    {"alphabet 4", "2114c47ca677bef1316cd2c1cda098e7"},
    {"alphabet 16", "c9d5729e1a86bc4e8e1ef6abdd0660d2"},
    {"far repeats 200000", "b58e3f5939ef2f1aa884346054605105"},
    {"far repeats 524288", "afe905ed3dc9255565fccbdcb873906c"},
    {"literals 1", "96c680edf08cb5230e14f1251acf4b89"},
    {"literals 2", "43b0258fa52c99b6a810ca7150bbb2b0"},
    {"literals 3", "152aa21a294cfadcfc4adad8ae8c768f"},
    {"literals 4", "982749c7aefe3edabe53598ef8530a74"},
    {"literals 5", "57196cb6797ee3655131f50ac98d8481"},
    {"literals 17", "66316227a40d4450fb728cbce4f62611"},
    {"literals 18", "7186b1eae0879af5ac851318f1883c6c"},
    {"literals 19", "3e5e5c998f06327e3c9d48a1298570f3"},
    {"literals 20", "dbbd59233197860e00536fb3eb26581a"},
    {"literals 272", "9f69474e7fa4203457b208d419c7c55c"},
    {"literals 273", "203e6c2617d81b3c9e7008cdfec9eaf2"},
    {"literals 274", "df709009ceff83691c9e0b1b55f7c2e9"},
    {"literals 275", "efa5668b31d57103863b4738cd4d0c1e"},
    {"literals 528", "13b528de23e9a6e162a1a8e7fa01746a"},
    {"literals 529", "78c3c45e328283ba63cb6d418eb7ff6d"},
};

TEST(LzoGoldenTest, WriterOutputIsUnchanged) {
  const auto corpus = Corpus();
  std::string table;  // the table as it would read now, shown when anything differs
  bool same = std::size(kGolden) == corpus.size();
  for (size_t i = 0; i < corpus.size(); ++i) {
    const auto& [name, data] = corpus[i];
    TMemoryStream src(data), dst;
    PackStream(src, dst);
    const std::string md5 = MD5DigestToStr(MD5OfString(dst.ToString()));
    table += "    {\"" + name + "\", \"" + md5 + "\"},\n";
    if (i < std::size(kGolden)) {
      EXPECT_EQ(name, kGolden[i].Name);
      EXPECT_EQ(md5, kGolden[i].Md5) << name;
      same = same && name == kGolden[i].Name && md5 == kGolden[i].Md5;
    }
  }
  EXPECT_EQ(std::size(kGolden), corpus.size());
  if (!same) ADD_FAILURE() << "current table:\n" << table;
}

}  // namespace
