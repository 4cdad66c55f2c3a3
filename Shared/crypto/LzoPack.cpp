#include "LzoPack.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Instruction limits of the block body.
constexpr size_t kShortMaxDistance = 2048;    // 2-byte match, lengths 3 to 8
constexpr size_t kShortMaxLength = 8;
constexpr size_t kMiddleMaxDistance = 16384;  // length in the first byte up to 33
constexpr size_t kMiddleMaxLength = 33;
constexpr size_t kFarMaxDistance = 49151;     // length in the first byte up to 9
constexpr size_t kFarMaxLength = 9;
constexpr size_t kTinyBlockMax = 13;          // whole blocks written as one run after byte L + 17

constexpr uint32_t kDictSize = 16384;
constexpr uint32_t kDictMask = kDictSize - 1;

// Every header and body byte that encodes a count saturates at 255 per byte read, so a body
// of n bytes never decodes to more than 255 * n bytes. Anything claiming more is refused
// before its output is allocated.
constexpr uint64_t kMaxExpansion = 255;

inline uint32_t LoadLE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Dictionary index of the four bytes b0..b3 held little-endian in v:
// x = ((((b3 * 64) ^ b2) * 32 ^ b1) * 32) ^ b0, index = ((x * 33) >> 5) & 16383.
inline uint32_t DictIndex(uint32_t v) {
  const uint32_t x = ((v >> 8) & 0xFF0000) ^ ((v >> 6) & 0x3FC00) ^ ((v >> 3) & 0x1FE0) ^ (v & 0xFF);
  return ((x * 33) >> 5) & kDictMask;
}

// Dictionary indices of the 16 positions from p, in order; p[0..18] must be readable.
inline void DictIndex16(const uint8_t* p, uint32_t* Out) {
#if defined(__SSE2__)
  if constexpr (std::endian::native == std::endian::little) {
    // Four loads one byte apart: lane j of load k is the word at position 4j + k.
    __m128i r[4];
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
      __m128i x = _mm_and_si128(_mm_srli_epi32(v, 8), _mm_set1_epi32(0xFF0000));
      x = _mm_xor_si128(x, _mm_and_si128(_mm_srli_epi32(v, 6), _mm_set1_epi32(0x3FC00)));
      x = _mm_xor_si128(x, _mm_and_si128(_mm_srli_epi32(v, 3), _mm_set1_epi32(0x1FE0)));
      x = _mm_xor_si128(x, _mm_and_si128(v, _mm_set1_epi32(0xFF)));
      // (x * 33) >> 5 is x + (x >> 5) for x below 2^27.
      r[k] = _mm_and_si128(_mm_add_epi32(x, _mm_srli_epi32(x, 5)), _mm_set1_epi32(kDictMask));
    }
    const __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]);  // positions 0 1 4 5
    const __m128i t1 = _mm_unpacklo_epi32(r[2], r[3]);  // 2 3 6 7
    const __m128i t2 = _mm_unpackhi_epi32(r[0], r[1]);  // 8 9 12 13
    const __m128i t3 = _mm_unpackhi_epi32(r[2], r[3]);  // 10 11 14 15
    auto* out = reinterpret_cast<__m128i*>(Out);
    _mm_storeu_si128(out + 0, _mm_unpacklo_epi64(t0, t1));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi64(t0, t1));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi64(t2, t3));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi64(t2, t3));
    return;
  }
#endif
  for (int k = 0; k < 16; ++k) Out[k] = DictIndex(LoadLE32(p + k));
}

inline uint32_t SecondIndex(uint32_t Index) { return (Index & 0x7FF) ^ 0x201F; }

// A count beyond its field: one 0 byte per 255 while the rest exceeds 255, then the rest.
inline uint8_t* WriteZeroRun(uint8_t* op, size_t Rest) {
  while (Rest > 255) {
    Rest -= 255;
    *op++ = 0;
  }
  *op++ = static_cast<uint8_t>(Rest);
  return op;
}

// A literal run before a match or at the end of the block. 1 to 3 bytes ride in the trailing
// count of the previous match (the low bits of the second-to-last byte written); the first run
// of a block is always at least 4 bytes, so there is such a match whenever n < 4.
inline uint8_t* WriteLiterals(uint8_t* op, const uint8_t* Src, size_t n, const uint8_t* SrcEnd, const uint8_t* OutEnd) {
  if (n == 0) return op;
  if (n <= 3) {
    op[-2] |= static_cast<uint8_t>(n);
  } else if (n <= 18) {
    *op++ = static_cast<uint8_t>(n - 3);
  } else {
    *op++ = 0;
    op = WriteZeroRun(op, n - 18);
  }
  // In fixed-size moves when both buffers have room for the overshoot, which the next
  // instruction overwrites.
  if (static_cast<size_t>(SrcEnd - Src) >= n + 16 && static_cast<size_t>(OutEnd - op) >= n + 16) {
    size_t i = 0;
    do {
      std::memcpy(op + i, Src + i, 16);
      i += 16;
    } while (i < n);
  } else {
    std::memcpy(op, Src, n);
  }
  return op + n;
}

inline uint8_t* WriteMatch(uint8_t* op, size_t Len, size_t Dist) {
  if (Len <= kShortMaxLength && Dist <= kShortMaxDistance) {
    const size_t d = Dist - 1;
    *op++ = static_cast<uint8_t>(((Len - 1) << 5) | ((d & 7) << 2));
    *op++ = static_cast<uint8_t>(d >> 3);
    return op;
  }
  size_t word;
  if (Dist <= kMiddleMaxDistance) {
    if (Len <= kMiddleMaxLength) {
      *op++ = static_cast<uint8_t>(32 | (Len - 2));
    } else {
      *op++ = 32;
      op = WriteZeroRun(op, Len - kMiddleMaxLength);
    }
    word = (Dist - 1) << 2;
  } else {
    const size_t d = Dist - 16384;
    const auto high = static_cast<uint8_t>((d & 0x4000) >> 11);
    if (Len <= kFarMaxLength) {
      *op++ = static_cast<uint8_t>(16 | high | (Len - 2));
    } else {
      *op++ = static_cast<uint8_t>(16 | high);
      op = WriteZeroRun(op, Len - kFarMaxLength);
    }
    word = (d << 2) & 0xFFFF;
  }
  *op++ = static_cast<uint8_t>(word);
  *op++ = static_cast<uint8_t>(word >> 8);
  return op;
}

// Length of the match at ip against mp, whose first three bytes agree and ip < end - 9.
// Offsets 3 to 8 decide a short measure; when all of them agree the match runs on while bytes
// agree, up to the end of the data.
inline size_t MatchLength(const uint8_t* ip, const uint8_t* mp, const uint8_t* end) {
  // Bytes 1 to 8 in one word: 1 and 2 are known equal, so the first difference is at 3..8.
  const uint64_t diff = LoadLE64(ip + 1) ^ LoadLE64(mp + 1);
  if (diff != 0) return 1 + static_cast<size_t>(std::countr_zero(diff) >> 3);
  const uint8_t* p = ip + 9;
  const uint8_t* q = mp + 9;
  while (end - p >= 8) {
    const uint64_t d = LoadLE64(p) ^ LoadLE64(q);
    if (d != 0) return static_cast<size_t>(p - ip) + static_cast<size_t>(std::countr_zero(d) >> 3);
    p += 8;
    q += 8;
  }
  while (p < end && *p == *q) {
    ++p;
    ++q;
  }
  return static_cast<size_t>(p - ip);
}

// An empty dictionary slot: a value above any position, whose distance from any position
// exceeds the farthest match, so it never reads as a candidate.
constexpr uint32_t kEmptySlot = 0xC0C0C0C0;
constexpr uint32_t kNoMatch = UINT32_MAX;

// Probes the dictionary at position pos of the data from in, whose index is i1, and updates
// it. Returns the entry that matches, or kNoMatch. Both probes are read every time and the
// choice between them is made with arithmetic: which one applies depends on loaded data and
// would mispredict as a branch. The one branch on the way is whether any entry agrees in
// three bytes, on data without matches almost always no.
inline uint32_t ProbeDictionary(uint32_t* dict, const uint8_t* in, uint32_t pos, uint32_t i1) {
  const uint32_t v = LoadLE32(in + pos);
  const uint32_t i2 = SecondIndex(i1);
  const uint32_t e1 = dict[i1];
  const uint32_t e2 = dict[i2];
  const uint32_t d1 = pos - e1;
  const uint32_t d2 = pos - e2;
  // An empty slot holds a value above any position: its word is read at pos instead (in
  // the block) and the result goes unused, as the distance is out of reach.
  const uint32_t x1 = LoadLE32(in + std::min(e1, pos)) ^ v;
  const uint32_t x2 = LoadLE32(in + std::min(e2, pos)) ^ v;
  // Conditions as 0/1 words, combined without branches.
  const uint32_t reach1 = d1 <= kFarMaxDistance;
  const uint32_t reach2 = d2 <= kFarMaxDistance;
  // The first probe decides unless its entry is beyond the short distance but in reach and
  // differs in the 4th byte; then the second probe decides and takes the position.
  const uint32_t beyondShort1 = d1 - (kShortMaxDistance + 1) <= kFarMaxDistance - (kShortMaxDistance + 1);
  const uint32_t second = beyondShort1 & static_cast<uint32_t>(x1 > 0xFFFFFF);
  // Both slots are written at addresses known early, so later probes need not wait for
  // the choice; the slot that does not take the position keeps its entry.
  const uint32_t take2 = 0u - second;
  dict[i1] = pos ^ ((pos ^ e1) & take2);
  dict[i2] = e2 ^ ((e2 ^ pos) & take2);
  // Any match needs an entry in reach whose first three bytes agree.
  const uint32_t agree1 = reach1 & static_cast<uint32_t>((x1 << 8) == 0);
  const uint32_t agree2 = reach2 & static_cast<uint32_t>((x2 << 8) == 0);
  if (__builtin_expect((agree1 | agree2) == 0, 1)) return kNoMatch;
  if (second == 0) {
    // In reach and beyond the short distance here means the 4th byte agrees.
    return reach1 != 0 && (x1 & 0xFFFFFF) == 0 ? e1 : kNoMatch;
  }
  return reach2 != 0 && (d2 <= kShortMaxDistance ? (x2 & 0xFFFFFF) : x2) == 0 ? e2 : kNoMatch;
}

// Out holds Capacity bytes, at least the bound for L less the header.
size_t CompressBody(const uint8_t* in, size_t L, uint8_t* out, size_t Capacity, TLzoEffort Effort) {
  uint8_t* op = out;
  const uint8_t* const outEnd = out + Capacity;
  if (L <= kTinyBlockMax) {
    *op++ = static_cast<uint8_t>(L + 17);
    std::memcpy(op, in, L);
    return 1 + L;
  }
  if (Effort == TLzoEffort::Store) return static_cast<size_t>(WriteLiterals(op, in, L, in + L, outEnd) - out);

  // Positions are offsets from the start of the block.
  uint32_t dict[kDictSize];
  std::fill(dict, dict + kDictSize, kEmptySlot);

  const uint8_t* const end = in + L;
  const uint8_t* const scanEnd = end - 9;  // the last 9 bytes never start a match
  const uint8_t* lit = in;                 // start of the pending literals
  const uint8_t* ip = in + 4;

  const auto probe = [&](const uint8_t* at, uint32_t i1) {
    return ProbeDictionary(dict, in, static_cast<uint32_t>(at - in), i1);
  };

  alignas(16) uint32_t batch[16];
  while (ip < scanEnd) {
    uint32_t entry;
    if (ip - lit >= 16 && end - ip >= 25) {
      // In a long literal run, where matches are rare, 16 positions in a row with their
      // indices computed together (they depend on the data only); all 16 lie before scanEnd.
      DictIndex16(ip, batch);
      for (int k = 0; (entry = probe(ip, batch[k])) == kNoMatch && k < 15; ++k) ++ip;
    } else {
      entry = probe(ip, DictIndex(LoadLE32(ip)));
    }
    if (entry == kNoMatch) {
      ++ip;
      continue;
    }
    const auto pos = static_cast<uint32_t>(ip - in);
    op = WriteLiterals(op, lit, static_cast<size_t>(ip - lit), end, outEnd);
    const size_t len = MatchLength(ip, in + entry, end);
    op = WriteMatch(op, len, pos - entry);
    ip += len;
    lit = ip;
  }
  op = WriteLiterals(op, lit, static_cast<size_t>(end - lit), end, outEnd);
  return static_cast<size_t>(op - out);
}

// The header's stated length and its size; false when the block cannot hold its header.
bool ReadHeader(const uint8_t* Block, size_t Size, uint64_t& L, size_t& HeaderSize) {
  if (Size < 2) return false;
  const uint32_t w0 = Block[0] | (Block[1] << 8);
  if ((w0 & 0x8000) == 0) {
    L = w0;
    HeaderSize = 2;
    return true;
  }
  if (Size < 4) return false;
  const uint32_t w1 = Block[2] | (Block[3] << 8);
  L = (w0 & 0x7FFF) | (static_cast<uint64_t>(w1) << 15);
  HeaderSize = 4;
  return true;
}

// A count beyond its field: zero bytes worth 255 each, then one non-zero byte.
inline bool ReadZeroRun(const uint8_t*& ip, const uint8_t* ie, size_t& Count) {
  const uint8_t* start = ip;
  while (ip < ie && *ip == 0) ++ip;
  if (ip == ie) return false;
  Count = 255 * static_cast<size_t>(ip - start) + *ip;
  ++ip;
  return true;
}

inline void CopyLiterals(uint8_t* op, const uint8_t* ip, size_t n, const uint8_t* ie, const uint8_t* oe) {
  // Short runs, the common case, as two fixed-size moves when both buffers have room.
  if (n <= 16 && ie - ip >= 16 && oe - op >= 16) {
    std::memcpy(op, ip, 8);
    std::memcpy(op + 8, ip + 8, 8);
  } else {
    std::memcpy(op, ip, n);
  }
}

// Copies Len bytes from Dist back, in ascending order so that a distance below the length
// repeats the last bytes. The caller has checked Dist and Len against the output.
inline void CopyMatch(uint8_t* op, size_t Dist, size_t Len, const uint8_t* oe) {
  const uint8_t* src = op - Dist;
  if (Dist >= 8 && static_cast<size_t>(oe - op) >= Len + 8) {
    // Eight bytes at a time: each group reads only bytes already final, and the overshoot
    // lands inside the output where later instructions overwrite it.
    size_t i = 0;
    do {
      std::memcpy(op + i, src + i, 8);
      i += 8;
    } while (i < Len);
  } else if (Dist == 1) {
    std::memset(op, *src, Len);
  } else if (Dist >= Len) {
    std::memcpy(op, src, Len);
  } else {
    for (size_t i = 0; i < Len; ++i) op[i] = src[i];
  }
}

}  // namespace

// The body's instructions, decoded from where State stands into [Op, Oe), a piece at a time:
// an instruction whose bytes do not all fit stops the call and goes on at the next. Every
// check is made against the plain length and the bytes made so far, never against the room
// given, so a body decodes or fails alike whatever the pieces. The bytes before Op are the
// ones made last, as many as a distance may reach back (all of them, or the farthest match
// distance); Op may lie anywhere in its buffer. Overshooting moves stay below Oe.
TLzoDecodeResult LzoDecodeSome(TLzoDecodeState& State, uint8_t* const Op, uint8_t* const Oe) {
  const uint8_t* ip = State.Ip;
  const uint8_t* const ie = State.Ie;
  uint8_t* op = Op;
  const uint64_t made = State.Produced;  // plain position of Op
  const uint64_t L = State.Length;
  size_t match = State.MatchLeft;
  size_t dist = State.MatchDistance;
  size_t literals = State.LiteralsLeft;
  bool matchPosition = State.MatchPosition;
  TLzoDecodeResult result;

  if (!State.Started) {
    State.Started = true;
    if (ip < ie && *ip >= 18) {
      const size_t n = *ip++ - 17u;
      if (n > static_cast<size_t>(ie - ip) || n > L) return TLzoDecodeResult::Failed;
      literals = n;
      matchPosition = true;
    }
  }

  for (;;) {
    // The rest of the instruction in progress: its match, then its literals.
    if (match > 0) {
      const size_t n = std::min(match, static_cast<size_t>(Oe - op));
      CopyMatch(op, dist, n, Oe);
      op += n;
      match -= n;
      if (match > 0) {
        result = TLzoDecodeResult::Paused;
        break;
      }
    }
    if (literals > 0) {
      const size_t n = std::min(literals, static_cast<size_t>(Oe - op));
      CopyLiterals(op, ip, n, ie, Oe);
      ip += n;
      op += n;
      literals -= n;
      if (literals > 0) {
        result = TLzoDecodeResult::Paused;
        break;
      }
    }
    const uint64_t pos = made + static_cast<uint64_t>(op - Op);
    const uint64_t left = L - pos;
    if (left == 0) {
      // Bytes left after the output is full are refused.
      result = ip == ie ? TLzoDecodeResult::Done : TLzoDecodeResult::Failed;
      break;
    }
    if (ip == ie || op == Oe) {
      result = ip == ie ? TLzoDecodeResult::Failed : TLzoDecodeResult::Paused;
      break;
    }

    const size_t t = *ip++;
    if (t < 16) {
      // Bytes 0 to 15 after literals are the format's shortest matches, which the writer never
      // produces: refused.
      if (matchPosition) {
        result = TLzoDecodeResult::Failed;
        break;
      }
      size_t n;
      if (t == 0) {
        if (!ReadZeroRun(ip, ie, n)) {
          result = TLzoDecodeResult::Failed;
          break;
        }
        n += 18;
      } else {
        n = t + 3;
      }
      if (n > static_cast<size_t>(ie - ip) || n > left) {
        result = TLzoDecodeResult::Failed;
        break;
      }
      literals = n;
      matchPosition = true;
      continue;
    }

    size_t len, trailing;
    if (t >= 64) {
      if (ip == ie) {
        result = TLzoDecodeResult::Failed;
        break;
      }
      len = (t >> 5) + 1;
      dist = ((t >> 2) & 7) + (static_cast<size_t>(*ip++) << 3) + 1;
      trailing = t & 3;
    } else {
      const bool middle = t >= 32;
      len = middle ? (t & 31) : (t & 7);
      if (len == 0) {
        if (!ReadZeroRun(ip, ie, len)) {
          result = TLzoDecodeResult::Failed;
          break;
        }
        len += middle ? kMiddleMaxLength : kFarMaxLength;
      } else {
        len += 2;
      }
      if (ie - ip < 2) {
        result = TLzoDecodeResult::Failed;
        break;
      }
      const size_t w = ip[0] | (ip[1] << 8);
      ip += 2;
      if (middle) {
        dist = (w >> 2) + 1;
      } else {
        dist = 16384 + ((t & 8) << 11) + (w >> 2);
        // Distance 16384 in this form is the format's end instruction, which blocks never hold.
        if (dist == 16384) {
          result = TLzoDecodeResult::Failed;
          break;
        }
      }
      trailing = w & 3;
    }
    if (dist > pos) {
      result = TLzoDecodeResult::Failed;
      break;
    }
    if (len > left) len = static_cast<size_t>(left);  // cut at L
    if (trailing > static_cast<size_t>(ie - ip) || trailing > left - len) {
      result = TLzoDecodeResult::Failed;
      break;
    }
    match = len;
    literals = trailing;
    matchPosition = trailing != 0;
  }

  State.Ip = ip;
  State.Produced = made + static_cast<uint64_t>(op - Op);
  State.MatchLeft = match;
  State.MatchDistance = dist;
  State.LiteralsLeft = literals;
  State.MatchPosition = matchPosition;
  return result;
}

namespace {

// The whole body into Out, which is its whole output.
bool DecodeBody(const uint8_t* ip, size_t Size, uint8_t* out, size_t L) {
  TLzoDecodeState state;
  state.Ip = ip;
  state.Ie = ip + Size;
  state.Length = L;
  return LzoDecodeSome(state, out, out + L) == TLzoDecodeResult::Done;
}

uint8_t* WriteHeader(uint8_t* op, size_t L) {
  if (L < 32768) {
    *op++ = static_cast<uint8_t>(L);
    *op++ = static_cast<uint8_t>(L >> 8);
    return op;
  }
  const size_t w0 = (L & 0x7FFF) | 0x8000;
  const size_t w1 = L >> 15;
  *op++ = static_cast<uint8_t>(w0);
  *op++ = static_cast<uint8_t>(w0 >> 8);
  *op++ = static_cast<uint8_t>(w1);
  *op++ = static_cast<uint8_t>(w1 >> 8);
  return op;
}

[[noreturn]] void Corrupted(const char* Message) { throw ELzoError(Message); }

// The check value's sums carried over N bytes, N a multiple of 4.
inline void ChecksumWords(const uint8_t* p, size_t N, uint32_t& s1, uint32_t& s2) {
  size_t i = 0;
  // Four words per step: s2 gains s1 four times and each word once per step it stays in s1.
  for (; N - i >= 16; i += 16) {
    const uint32_t w0 = LoadLE32(p + i);
    const uint32_t w1 = LoadLE32(p + i + 4);
    const uint32_t w2 = LoadLE32(p + i + 8);
    const uint32_t w3 = LoadLE32(p + i + 12);
    s2 += 4 * s1 + 4 * w0 + 3 * w1 + 2 * w2 + w3;
    s1 += w0 + w1 + w2 + w3;
  }
  for (; i < N; i += 4) {
    s1 += LoadLE32(p + i);
    s2 += s1;
  }
}

// The check value from the sums and the last 0 to 3 bytes, which count as one more word.
inline uint32_t ChecksumEnd(const uint8_t* Tail, size_t N, uint32_t s1, uint32_t s2) {
  uint32_t rest = 0;
  for (size_t k = N; k > 0; --k) rest = (rest << 8) | Tail[k - 1];
  s1 += rest;
  s2 += s1;
  return s1 ^ (s2 << 16);
}

}  // namespace

uint32_t Checksum32(const void* Data, size_t Length) {
  const auto* p = static_cast<const uint8_t*>(Data);
  uint32_t s1 = 0;
  uint32_t s2 = 0;
  const size_t words = Length & ~size_t{3};
  ChecksumWords(p, words, s1, s2);
  return ChecksumEnd(p + words, Length - words, s1, s2);
}

size_t SynLZOCompressBound(size_t L) { return L + L / 8 + 71; }

size_t SynLZOCompress(const void* Data, size_t L, void* Out, TLzoEffort Effort) {
  if (L > kLzoMaxPlainLength) throw std::length_error("Bloc trop grand pour la compression");
  auto* out = static_cast<uint8_t*>(Out);
  uint8_t* op = WriteHeader(out, L);
  if (L > 0) op += CompressBody(static_cast<const uint8_t*>(Data), L, op, SynLZOCompressBound(L) - (op - out), Effort);
  return static_cast<size_t>(op - out);
}

int64_t SynLZODecompressedLength(const void* Block, size_t BlockSize) {
  uint64_t L;
  size_t header;
  if (!ReadHeader(static_cast<const uint8_t*>(Block), BlockSize, L, header)) return -1;
  return static_cast<int64_t>(L);
}

int64_t SynLZODecompress(const void* Block, size_t BlockSize, void* Out, size_t OutSize) {
  const auto* block = static_cast<const uint8_t*>(Block);
  uint64_t L;
  size_t header;
  if (!ReadHeader(block, BlockSize, L, header) || L != OutSize) return -1;
  if (!DecodeBody(block + header, BlockSize - header, static_cast<uint8_t*>(Out), OutSize)) return -1;
  return static_cast<int64_t>(L);
}

size_t PackFrame(const void* Data, size_t L, void* Out, TLzoEffort Effort) {
  if (L == 0) return 0;
  if (L > kLzoMaxPlainLength) throw std::length_error("Bloc trop grand pour la compression");
  auto* frame = static_cast<uint8_t*>(Out);
  StoreLE32(frame, Checksum32(Data, L));
  const size_t blockSize = SynLZOCompress(Data, L, frame + 8, Effort);
  StoreLE32(frame + 4, Checksum32(frame + 8, blockSize));
  return 8 + blockSize;
}

void PackStream(TMemoryStream& Source, TMemoryStream& Dest, TLzoEffort Effort) {
  if (&Source == &Dest) throw std::invalid_argument("PackStream: source et destination identiques");
  Dest.SetSize(0);
  const auto L = static_cast<size_t>(Source.Size());
  if (L > 0) {
    if (L > kLzoMaxPlainLength) throw std::length_error("Bloc trop grand pour la compression");
    Dest.SetSize(static_cast<int64_t>(PackedFrameBound(L)));
    Dest.SetSize(static_cast<int64_t>(PackFrame(Source.Memory(), L, Dest.Memory(), Effort)));
  }
  Source.Seek(0, TSeekOrigin::soEnd);
  Dest.Seek(0, TSeekOrigin::soEnd);
}

namespace {

// The frame's own checks, made before any byte is decoded: its size, the block's check value,
// the header and the most the body can give. Returns the plain length (0 for an empty frame)
// and the body.
uint64_t OpenFrame(const uint8_t* Frame, size_t Size, const uint8_t*& Body, size_t& BodySize) {
  Body = nullptr;
  BodySize = 0;
  if (Size == 0) return 0;
  if (Size < 8 || Checksum32(Frame + 8, Size - 8) != LoadLE32(Frame + 4)) Corrupted(kLzoCorrupted);
  const uint8_t* block = Frame + 8;
  const size_t blockSize = Size - 8;
  uint64_t L;
  size_t header;
  if (!ReadHeader(block, blockSize, L, header)) Corrupted(kLzoCorrupted);
  // The header alone never decides an allocation: it must be reachable from the body, and
  // no larger than a message.
  if (L > kMaxExpansion * (blockSize - header)) Corrupted(kLzoCorrupted);
  if (L > kLzoMaxUnpackedLength) Corrupted(kLzoTooLarge);
  Body = block + header;
  BodySize = blockSize - header;
  return L;
}

}  // namespace

void UnpackFrame(const void* Frame, size_t Size, TMemoryStream& Dest) {
  Dest.SetSize(0);
  const auto* frame = static_cast<const uint8_t*>(Frame);
  const uint8_t* body;
  size_t bodySize;
  const uint64_t L = OpenFrame(frame, Size, body, bodySize);
  if (L > 0) {
    Dest.SetSize(static_cast<int64_t>(L));
    if (!DecodeBody(body, bodySize, Dest.Memory(), L)) {
      Dest.SetSize(0);
      Corrupted(kLzoCorrupted);
    }
    Dest.Seek(0, TSeekOrigin::soEnd);
    if (Checksum32(Dest.Memory(), L) != LoadLE32(frame)) Corrupted(kLzoCorrupted2);
  }
  Dest.Seek(0, TSeekOrigin::soEnd);
}

void UnpackStream(TMemoryStream& Source, TMemoryStream& Dest) {
  if (&Source == &Dest) throw std::invalid_argument("UnpackStream: source et destination identiques");
  try {
    UnpackFrame(Source.Memory(), static_cast<size_t>(Source.Size()), Dest);
  } catch (const ELzoError&) {
    if (Dest.Size() > 0) Source.Seek(0, TSeekOrigin::soEnd);  // decoded, but its check failed
    throw;
  }
  Source.Seek(0, TSeekOrigin::soEnd);
}

// ---- TLzoUnpackingStream ----------------------------------------------------------------------

namespace {

// The window: the farthest match distance behind the last byte made, with room to seek back
// a little (a reader that peeks at a size), and the bytes made at each step.
constexpr size_t kUnpackWindow = 256 * 1024;
constexpr size_t kUnpackKeep = 64 * 1024;
static_assert(kUnpackKeep >= kFarMaxDistance && kUnpackKeep < kUnpackWindow);

}  // namespace

TLzoUnpackingStream::TLzoUnpackingStream(const void* Frame, size_t FrameSize) {
  const auto* frame = static_cast<const uint8_t*>(Frame);
  FLength = OpenFrame(frame, FrameSize, FBody, FBodySize);
  FVisible = static_cast<int64_t>(FLength);
  if (FLength == 0) {
    // As UnpackStream: nothing to decode, nothing more to check.
    FChecked = true;
    return;
  }
  FPlainCheck = LoadLE32(frame);
  Rewind();
  FCapacity = static_cast<size_t>(std::min<uint64_t>(FLength, kUnpackWindow));
}

TLzoUnpackingStream::~TLzoUnpackingStream() = default;

void TLzoUnpackingStream::Rewind() {
  FState = TLzoDecodeState{};
  FState.Ip = FBody;
  FState.Ie = FBody + FBodySize;
  FState.Length = FLength;
  FBase = 0;
  FFill = 0;
}

void TLzoUnpackingStream::Fail(const char* Message) {
  FFailure = Message;
  FWindow.reset();
  Corrupted(Message);
}

void TLzoUnpackingStream::Produce() {
  if (FFailure) Corrupted(FFailure);
  if (!FWindow) FWindow = std::make_unique_for_overwrite<uint8_t[]>(FCapacity);
  uint8_t* const win = FWindow.get();
  if (FFill == FCapacity) {
    // Keep what a match may reach and a little to seek back to, and the bytes the check value
    // has not taken yet.
    const uint64_t end = FBase + FFill;
    const uint64_t keep = std::max(FBase, std::min(end - kUnpackKeep, FCheckPos));
    const auto drop = static_cast<size_t>(keep - FBase);
    std::memmove(win, win + drop, FFill - drop);
    FFill -= drop;
    FBase = keep;
  }
  const uint64_t before = FState.Produced;
  const TLzoDecodeResult result = LzoDecodeSome(FState, win + FFill, win + FCapacity);
  FFill += static_cast<size_t>(FState.Produced - before);
  // Every call with room makes a byte at least: a call that makes none would never end the
  // reading.
  if (result == TLzoDecodeResult::Failed || FState.Produced == before) Fail(kLzoCorrupted);
  const uint64_t end = FBase + FFill;
  if (end >= FCheckPos + 4) {
    const size_t words = static_cast<size_t>(end - FCheckPos) & ~size_t{3};
    ChecksumWords(win + (FCheckPos - FBase), words, FSum1, FSum2);
    FCheckPos += words;
  }
  if (result == TLzoDecodeResult::Done && !FChecked) {
    FChecked = true;
    const uint32_t check = ChecksumEnd(win + (FCheckPos - FBase), static_cast<size_t>(FLength - FCheckPos), FSum1, FSum2);
    if (check != FPlainCheck) Fail(kLzoCorrupted2);
  }
}

int64_t TLzoUnpackingStream::Read(void* Buffer, int64_t Count) {
  if (FFailure) Corrupted(FFailure);
  const auto visible = static_cast<uint64_t>(FVisible);
  if (Count <= 0 || FPosition >= visible) return 0;
  const uint64_t n = std::min(static_cast<uint64_t>(Count), visible - FPosition);
  if (FPosition < FBase) Rewind();  // behind the window: decode again from the start
  auto* out = static_cast<uint8_t*>(Buffer);
  uint64_t done = 0;
  while (done < n) {
    while (FPosition >= FBase + FFill) Produce();
    const auto k = static_cast<size_t>(std::min(n - done, FBase + FFill - FPosition));
    std::memcpy(out + done, FWindow.get() + (FPosition - FBase), k);
    done += k;
    FPosition += k;
  }
  return static_cast<int64_t>(n);
}

int64_t TLzoUnpackingStream::Write(const void*, int64_t) { throw EStreamError("Flux en lecture seule"); }

void TLzoUnpackingStream::SetSize(int64_t) { throw EStreamError("Flux en lecture seule"); }

int64_t TLzoUnpackingStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  // The bytes are made when they are read: a seek only moves the position.
  int64_t base = 0;
  if (Origin == TSeekOrigin::soCurrent) base = static_cast<int64_t>(FPosition);
  else if (Origin == TSeekOrigin::soEnd) base = FVisible;
  if (Offset < -base) return -1;
  FPosition = static_cast<uint64_t>(base + Offset);
  return static_cast<int64_t>(FPosition);
}

void TLzoUnpackingStream::SetVisibleSize(int64_t Size) {
  if (Size < 0 || static_cast<uint64_t>(Size) > FLength) throw EStreamError("Taille visible hors du flux");
  FVisible = Size;
}

void TLzoUnpackingStream::Finish() {
  if (FFailure) Corrupted(FFailure);
  while (!FChecked) Produce();
}

// ---- TLzoPackingStream ------------------------------------------------------------------------
//
// The scan is CompressBody's, resumable: it stops where the bytes received so far no longer
// decide what CompressBody would do (a position within 9 bytes of the last one received, a
// match that runs on to it) and goes on from there when more come. Positions count from the
// first plain byte; the window holds those from FBase on, and the dictionary holds offsets
// in the window, so that the probe is CompressBody's own.

namespace {

// The farthest match distance and a few scans' worth of bytes: the window seldom grows.
constexpr size_t kInitialWindow = 256 * 1024;
// Room for a literal run of n bytes (count, bytes and the fixed-size moves' overshoot).
inline size_t LiteralsRoom(size_t n) { return n + n / 255 + 40; }

}  // namespace

TLzoPackingStream::TLzoPackingStream(TMemoryStream& Dest, int64_t Offset) : FDest(Dest), FOffset(Offset) {
  if (Offset < 0) throw std::invalid_argument("TLzoPackingStream: position négative");
  FDest.SetSize(Offset);
  // The frame's check values, then room for the long form of the header: a short one moves
  // the body back at the end.
  FOp = static_cast<size_t>(Offset) + 12;
  FOutCapacity = static_cast<size_t>(Offset);
  EnsureOut(64);
}

TLzoPackingStream::~TLzoPackingStream() = default;

int64_t TLzoPackingStream::Read(void*, int64_t) { throw EStreamError("Flux en écriture seule"); }

void TLzoPackingStream::SetSize(int64_t) { throw EStreamError("Flux en écriture seule"); }

int64_t TLzoPackingStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  const auto total = static_cast<int64_t>(FTotal);
  if (Origin == TSeekOrigin::soBeginning ? Offset == total : Offset == 0) return total;
  return -1;
}

void TLzoPackingStream::EnsureOut(size_t Extra) {
  const size_t need = FOp + Extra;
  if (need <= FOutCapacity) return;
  size_t capacity = std::max(need, FOutCapacity + FOutCapacity / 2);
  // A frame past 1 MiB (a check packet) gets at once a reservation above the largest size
  // that malloc serves from its heap: a mapping of its own, whose untouched pages cost
  // nothing, which grows in place and goes back to the system whole when freed. Grown step
  // by step in the heap, it would leave holes as large as itself behind, resident.
  constexpr size_t kLargeFrame = size_t{1} << 20;
  constexpr size_t kMappedReservation = size_t{64} << 20;
  if (need > kLargeFrame) capacity = std::max(capacity, kMappedReservation);
  FDest.Reserve(static_cast<int64_t>(capacity));
  FOutCapacity = capacity;
}

int64_t TLzoPackingStream::Write(const void* Buffer, int64_t Count) {
  if (FFinished) throw EStreamError("Flux de compression terminé");
  if (Count <= 0) return 0;
  if (FTotal + static_cast<uint64_t>(Count) > kLzoMaxPlainLength)
    throw std::length_error("Bloc trop grand pour la compression");
  const auto* src = static_cast<const uint8_t*>(Buffer);
  auto left = static_cast<size_t>(Count);
  while (left > 0) {
    if (FFill == FWindowCapacity) MakeRoom();
    const size_t n = std::min(left, FWindowCapacity - FFill);
    std::memcpy(FWindow.get() + FFill, src, n);
    FFill += n;
    FTotal += n;
    src += n;
    left -= n;
    if (FTotal - FScanned >= FScanStep) Scan(false);
  }
  return Count;
}

void TLzoPackingStream::MakeRoom() {
  Scan(false);
  // What the scan may still read: the farthest match distance behind the next position to
  // probe (behind the end of a match in progress, which ends further on), the pending
  // literals, and the bytes the check value has not taken yet.
  const uint64_t next = FInMatch ? FIp + FMatchLength : FIp;
  uint64_t keep = next > kFarMaxDistance ? next - kFarMaxDistance : 0;
  if (!FInMatch) keep = std::min(keep, FLit);
  keep = std::max(std::min(keep, FCheckPos), FBase);
  const auto drop = static_cast<size_t>(keep - FBase);
  const size_t live = FFill - drop;
  // Moving at most half the window and freeing at least half costs at most one byte moved
  // per byte received.
  if (drop > 0 && live <= FWindowCapacity / 2) {
    std::memmove(FWindow.get(), FWindow.get() + drop, live);
  } else {
    const size_t capacity = std::max(kInitialWindow, FWindowCapacity * 2);
    auto window = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    if (live > 0) std::memcpy(window.get(), FWindow.get() + drop, live);
    FWindow = std::move(window);
    FWindowCapacity = capacity;
  }
  if (drop > 0 && FDict) {
    // Entries before the new start are out of reach of every position still to probe.
    const auto d = static_cast<uint32_t>(drop);
    const auto fill = static_cast<uint32_t>(FFill);
    uint32_t* const dict = FDict.get();
    for (size_t i = 0; i < kDictSize; ++i) {
      const uint32_t e = dict[i];
      dict[i] = e >= d && e < fill ? e - d : kEmptySlot;
    }
  }
  FBase = keep;
  FFill = live;
}

bool TLzoPackingStream::FinishMatch(bool Final) {
  const uint8_t* const win = FWindow.get();
  const uint8_t* const start = win + (FIp - FBase);
  const uint8_t* p = start + FMatchLength;
  const uint8_t* q = win + (FMatchEntry + FMatchLength - FBase);
  const uint8_t* const end = win + FFill;
  bool open = true;
  while (end - p >= 8) {
    const uint64_t d = LoadLE64(p) ^ LoadLE64(q);
    if (d != 0) {
      p += std::countr_zero(d) >> 3;
      open = false;
      break;
    }
    p += 8;
    q += 8;
  }
  if (open) {
    while (p < end && *p == *q) {
      ++p;
      ++q;
    }
    if (p == end && !Final) {
      // It may run on into the next piece.
      FMatchLength = static_cast<size_t>(p - start);
      return false;
    }
  }
  EmitMatch(static_cast<size_t>(p - start));
  return true;
}

void TLzoPackingStream::EmitMatch(size_t Length) {
  EnsureOut(Length / 255 + 8);
  FOp = static_cast<size_t>(WriteMatch(Out(), Length, static_cast<size_t>(FIp - FMatchEntry)) - FDest.Memory());
  FIp += Length;
  FLit = FIp;
  FInMatch = false;
}

void TLzoPackingStream::Scan(bool Final) {
  const uint8_t* const in = FWindow.get();
  FScanned = FTotal;
  const size_t words = static_cast<size_t>(FTotal - FCheckPos) & ~size_t{3};
  if (words > 0) ChecksumWords(in + (FCheckPos - FBase), words, FSum1, FSum2);
  FCheckPos += words;
  // Blocks up to kTinyBlockMax bytes are written whole at the end; the first position is
  // probed once 14 bytes have come.
  if (FTotal <= kTinyBlockMax) return;
  if (!FDict) {
    FDict = std::make_unique_for_overwrite<uint32_t[]>(kDictSize);
    std::fill(FDict.get(), FDict.get() + kDictSize, kEmptySlot);
  }
  if (FInMatch && !FinishMatch(Final)) return;

  // CompressBody's loop over the window: offsets in it stand for positions.
  uint32_t* const dict = FDict.get();
  const auto end = static_cast<uint32_t>(FFill);
  // The last 9 bytes never start a match: a position is probed once 9 more bytes have come,
  // and the bytes that come later cannot change that it is below the end less 9.
  const uint32_t scanEnd = end - 9;
  alignas(16) uint32_t batch[16];
  auto ip = static_cast<uint32_t>(FIp - FBase);
  auto lit = static_cast<uint32_t>(FLit - FBase);
  while (ip < scanEnd) {
    uint32_t entry;
    if (ip - lit >= 16 && end - ip >= 25) {
      DictIndex16(in + ip, batch);
      for (int k = 0; (entry = ProbeDictionary(dict, in, ip, batch[k])) == kNoMatch && k < 15; ++k) ++ip;
    } else {
      entry = ProbeDictionary(dict, in, ip, DictIndex(LoadLE32(in + ip)));
    }
    if (entry == kNoMatch) {
      ++ip;
      continue;
    }
    const size_t n = ip - lit;
    EnsureOut(LiteralsRoom(n));
    uint8_t* op = WriteLiterals(Out(), in + lit, n, in + end, FDest.Memory() + FOutCapacity);
    FOp = static_cast<size_t>(op - FDest.Memory());
    FIp = FBase + ip;
    FLit = FIp;
    FMatchEntry = FBase + entry;
    FInMatch = true;
    // Bytes 1 to 8 decide a short match, as in MatchLength; all of them agreeing, the match
    // runs on while bytes agree.
    const uint64_t diff = LoadLE64(in + ip + 1) ^ LoadLE64(in + entry + 1);
    if (diff != 0) {
      EmitMatch(1 + static_cast<size_t>(std::countr_zero(diff) >> 3));
    } else if (FMatchLength = 9; !FinishMatch(Final)) {
      return;
    }
    ip = static_cast<uint32_t>(FIp - FBase);
    lit = ip;
  }
  FIp = FBase + ip;
  if (Final) {
    const size_t n = end - lit;
    EnsureOut(LiteralsRoom(n));
    FOp = static_cast<size_t>(WriteLiterals(Out(), in + lit, n, in + end, FDest.Memory() + FOutCapacity) -
                              FDest.Memory());
    FLit = FTotal;
  }
}

int64_t TLzoPackingStream::Finish() {
  if (FFinished) return FDest.Size() - FOffset;
  Scan(true);
  FFinished = true;
  const auto offset = static_cast<size_t>(FOffset);
  if (FTotal == 0) {
    FDest.SetSize(FOffset);
    FDest.Seek(0, TSeekOrigin::soEnd);
    return 0;
  }
  const auto L = static_cast<size_t>(FTotal);
  const uint8_t* const win = FWindow.get();
  if (L <= kTinyBlockMax) {
    EnsureOut(1 + L);
    uint8_t* op = Out();
    *op++ = static_cast<uint8_t>(L + 17);
    std::memcpy(op, win, L);  // never moved: the first window holds more
    FOp += 1 + L;
  }
  const uint32_t plainCheck =
      ChecksumEnd(win + (FCheckPos - FBase), static_cast<size_t>(FTotal - FCheckPos), FSum1, FSum2);
  uint8_t* frame = FDest.Memory() + offset;
  const size_t bodySize = FOp - (offset + 12);
  uint8_t* header = frame + 8;
  const size_t headerSize = static_cast<size_t>(WriteHeader(header, L) - header);
  if (headerSize == 2) std::memmove(header + 2, header + 4, bodySize);
  const size_t blockSize = headerSize + bodySize;
  StoreLE32(frame, plainCheck);
  StoreLE32(frame + 4, Checksum32(header, blockSize));
  FDest.SetSize(FOffset + static_cast<int64_t>(8 + blockSize));
  FDest.Seek(0, TSeekOrigin::soEnd);
  FWindow.reset();
  FDict.reset();
  return static_cast<int64_t>(8 + blockSize);
}
