/*
 * Supplies what digests and ciphers share: feeding strings and streams to a hash, deriving a
 * cipher key from a text, encrypting strings to base64 and back, and passing streams through a
 * cipher. The cryptographic work is left to the virtual Update, Encrypt and Decrypt; the code here
 * cuts input into pieces that fit their 32-bit sizes and converts between text and bytes. String
 * forms go through EncryptForString and DecryptForString, stream forms through Transform. The
 * chaining state lives in the derived object and carries over from piece to piece.
 */
#include "CryptBase.h"

#include <algorithm>
#include <array>
#include <typeinfo>
#include <vector>

#include "CodePage.h"
#include "WipedBuffer.h"

namespace {

// A multiple of 16, so a cipher with 16-byte blocks meets a partial block only in the last piece
// of a stream.
constexpr int64_t kPieceSize = 8192;

// Writes the low byte first whatever the byte order of the host: U+20AC becomes AC 20. The exact
// reserve keeps the buffer from moving while it fills.
std::string Utf16LeBytes(std::u16string_view Str) {
  std::string bytes;
  bytes.reserve(Str.size() * 2);
  for (char16_t c : Str) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

// An odd last byte is dropped, so 5 bytes give 2 units. The casts to uint8_t stop a byte such as
// E9 from being sign-extended into the upper half of the unit.
std::u16string FromUtf16LeBytes(std::string_view Bytes) {
  std::u16string str(Bytes.size() / 2, u'\0');
  for (size_t i = 0; i < str.size(); ++i)
    str[i] = static_cast<char16_t>(static_cast<uint8_t>(Bytes[2 * i]) |
                                   (static_cast<uint8_t>(Bytes[2 * i + 1]) << 8));
  return str;
}

// The string forms work on one block of memory, which fits Encrypt's 32-bit size.
uint32_t StringSize(size_t Size) {
  if (Size > UINT32_MAX) throw ECrypt_cipher("Text too long to encrypt");
  return static_cast<uint32_t>(Size);
}

// The position of a character is its six-bit value; Base64Value is the inverse and has to stay in
// step with it.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives 26 for 'a' and 52 for '0'. The padding sign also yields -1 here, so Base64Decode handles
// it before calling.
int Base64Value(char C) {
  if (C >= 'A' && C <= 'Z') return C - 'A';
  if (C >= 'a' && C <= 'z') return C - 'a' + 26;
  if (C >= '0' && C <= '9') return C - '0' + 52;
  if (C == '+') return 62;
  if (C == '/') return 63;
  return -1;
}

}  // namespace

// ---- Hash ------------------------------------------------------------------------------

void TCrypt_hash::UpdateStream(TStream& Stream, int64_t Size) {
  TWipedBytes<kPieceSize> buf;
  while (Size > 0) {
    const int64_t want = std::min(Size, kPieceSize);
    const int64_t got = Stream.ReadUpTo(buf.data(), want);
    if (got > 0) Update(buf.data(), static_cast<uint32_t>(got));
    // A short read is taken as the end of the stream: the hash then covers just the bytes
    // received, and no error is raised. A Size of 20000 is read as 8192, 8192 and 3616.
    if (got < want) break;
    Size -= got;
  }
}

void TCrypt_hash::UpdateStr(std::string_view Str) {
  // Texts beyond the 32-bit size go in pieces.
  while (!Str.empty()) {
    const size_t n = std::min<size_t>(Str.size(), size_t{1} << 30);
    Update(Str.data(), static_cast<uint32_t>(n));
    Str.remove_prefix(n);
  }
}

// The digest differs from that of the 8-bit form of the same text, because "A" is fed as 41 00
// instead of 41.
void TCrypt_hash::UpdateStr(std::u16string_view Str) {
  const TWipedString bytes(Utf16LeBytes(Str));
  UpdateStr(std::string_view(bytes.Text));
}

// ---- Cipher ----------------------------------------------------------------------------

void TCrypt_cipher::Init(const void* /*Key*/, uint32_t Size, const void* /*InitVector*/) {
  // Burn is virtual, so a derived class drops its own state here before a new key is accepted.
  if (fInitialized) Burn();
  const int max = GetMaxKeySize();
  // The test for a negative maximum must come before the cast, since -1 as unsigned would be
  // 4294967295 and let nearly every size through.
  if (Size == 0 || Size % 4 != 0 || max < 0 || Size > static_cast<uint32_t>(max))
    throw ECrypt_cipher(kInvalidKeySize);
  fInitialized = true;
}

void TCrypt_cipher::InitStr(std::string_view Key, const TCrypt_hashclass& HashType) {
  if (fInitialized) Burn();
  try {
    const int hashBits = HashType.HashSize;
    if (hashBits <= 0) throw ECrypt_cipher(kHashDigestAllocation);
    const std::unique_ptr<TCrypt_hash> hash = HashType.Create();
    hash->Init();
    hash->UpdateStr(Key);
    TWipedVector digest(static_cast<size_t>(hashBits) / 8);
    hash->Final(digest.data());
    // Both values are in bits: a 512-bit digest for a cipher limited to 256 uses its first 32
    // bytes, while a 160-bit digest is passed on as a 160-bit key.
    Init(digest.data(), static_cast<uint32_t>(std::min(GetMaxKeySize(), hashBits)), nullptr);
  } catch (...) {
    // Also replaces the "Invalid key size" raised by Init, so callers of the text forms see a
    // single message.
    throw ECrypt_cipher(kHashDigestAllocation);
  }
}

void TCrypt_cipher::InitStr(std::u16string_view Key, const TCrypt_hashclass& HashType) {
  TWipedString bytes;
  try {
    bytes.Text = Utf16LeBytes(Key);
  } catch (...) {
    throw ECrypt_cipher(kHashDigestAllocation);
  }
  InitStr(std::string_view(bytes.Text), HashType);
}

std::string TCrypt_cipher::EncryptString(std::string_view Str) {
  std::string data(Str);
  auto* p = reinterpret_cast<uint8_t*>(data.data());
  // The data is encrypted in place in a copy and keeps its length; only base64 makes it longer, so
  // 5 bytes end as 8 characters.
  EncryptForString(p, StringSize(data.size()));
  return Base64Encode(data);
}

std::string TCrypt_cipher::DecryptString(std::string_view Str) {
  std::string data = Base64Decode(Str);
  DecryptForString(reinterpret_cast<uint8_t*>(data.data()), StringSize(data.size()));
  return data;
}

std::u16string TCrypt_cipher::EncryptString(std::u16string_view Str) {
  std::string bytes = Utf16LeBytes(Str);
  EncryptForString(reinterpret_cast<uint8_t*>(bytes.data()), StringSize(bytes.size()));
  const std::string text = Base64Encode(bytes);
  return std::u16string(text.begin(), text.end());  // the alphabet is plain ASCII
}

std::u16string TCrypt_cipher::DecryptString(std::u16string_view Str) {
  TWipedString bytes(Base64Decode(Utf8ToAnsi(Utf16ToUtf8(Str))));
  DecryptForString(reinterpret_cast<uint8_t*>(bytes.Text.data()), StringSize(bytes.Text.size()));
  return FromUtf16LeBytes(bytes.Text);
}

void TCrypt_cipher::Transform(const uint8_t* In, uint8_t* Out, uint32_t Size, bool Encrypting) {
  if (Encrypting)
    Encrypt(In, Out, Size);
  else
    Decrypt(In, Out, Size);
}

// Returns the bytes handled, which may be fewer than Size. The direct path compares exact types,
// so a class derived from TMemoryStream with its own reading or writing still takes the general
// path. The two streams must differ there because growing the output may move its memory.
int64_t TCrypt_cipher::TransformStream(TStream& InStream, TStream& OutStream, int64_t Size, bool Encrypting) {
  // Between two memory blocks (the packets and chunks of a session) the bytes go straight from
  // one to the other, in pieces of whole blocks: the same bytes and positions as the general
  // path, without the two copies through the piece buffer.
  if (typeid(InStream) == typeid(TMemoryStream) && typeid(OutStream) == typeid(TMemoryStream) &&
      &InStream != &OutStream && Size > 0) {
    auto& in = static_cast<TMemoryStream&>(InStream);
    auto& out = static_cast<TMemoryStream&>(OutStream);
    // A position beyond the end of the input counts as nothing left, not as a negative length.
    const int64_t n = std::min(Size, std::max<int64_t>(0, in.Size() - in.Position()));
    const int64_t inPos = in.Position(), outPos = out.Position();
    // Growing comes before Memory() is asked for, as a pointer taken earlier could be stale
    // afterwards. Output that is already long enough keeps its size.
    if (n > 0 && outPos + n > out.Size()) out.SetSize(outPos + n);
    // One MiB per call fits the 32-bit size and is a multiple of 16, so block boundaries fall as
    // they do in the general path; 2.5 MiB goes as 1, 1 and 0.5.
    constexpr int64_t kDirectPiece = kPieceSize * 128;
    for (int64_t done = 0; done < n; done += kDirectPiece)
      Transform(in.Memory() + inPos + done, out.Memory() + outPos + done,
                static_cast<uint32_t>(std::min(kDirectPiece, n - done)), Encrypting);
    // Working through Memory() does not move the positions, so both are set as if the bytes had
    // been read and written.
    in.SetPosition(inPos + n);
    out.SetPosition(outPos + n);
    return n;
  }

  TWipedBytes<kPieceSize> buf;
  int64_t total = 0;
  while (Size > 0) {
    const int64_t want = std::min(Size, kPieceSize);
    const int64_t got = InStream.ReadUpTo(buf.data(), want);
    if (got > 0) {
      Transform(buf.data(), buf.data(), static_cast<uint32_t>(got), Encrypting);
      OutStream.WriteBuffer(buf.data(), got);
      total += got;
    }
    // ReadUpTo fills the request unless the input ends, so a short piece is the last one.
    if (got < want) break;
    Size -= got;
  }
  return total;
}

int64_t TCrypt_cipher::EncryptStream(TStream& InStream, TStream& OutStream, int64_t Size) {
  return TransformStream(InStream, OutStream, Size, true);
}

int64_t TCrypt_cipher::DecryptStream(TStream& InStream, TStream& OutStream, int64_t Size) {
  return TransformStream(InStream, OutStream, Size, false);
}

// ---- Base64 ----------------------------------------------------------------------------

std::string Base64Encode(std::string_view Bytes) {
  std::string out;
  out.reserve((Bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Three bytes become four six-bit indexes: "Man" is 4D616E, split into 19, 22, 5 and 46, which
  // gives "TWFu".
  for (; i + 3 <= Bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(Bytes[i]) << 16) | (static_cast<uint8_t>(Bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(Bytes[i + 2]);
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  const size_t rest = Bytes.size() - i;
  // A tail of one byte gives two characters and two signs, "M" to "TQ=="; a tail of two gives
  // three and one, "Ma" to "TWE=".
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(Bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(Bytes[i + 1]) << 8;
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64Decode(std::string_view Text) {
  std::string out;
  out.reserve(Text.size() / 4 * 3);
  int group[4];
  int count = 0;
  int pads = 0;
  for (char c : Text) {
    int v;
    if (c == '=') {
      v = 0;
      ++pads;
    } else {
      v = Base64Value(c);
      // Skipped characters do not count towards the group, so line breaks may fall anywhere in the
      // text.
      if (v < 0) continue;
    }
    group[count++] = v;
    if (count < 4) continue;
    const uint32_t w = (group[0] << 18) | (group[1] << 12) | (group[2] << 6) | group[3];
    // Each padding sign takes one byte off the group. "TQ==" collects 19, 16, 0 and 0, which is
    // 4D0000, and with two signs only the byte 4D is written.
    const int bytes = std::max(0, 3 - pads);
    if (bytes > 0) out += static_cast<char>(w >> 16);
    if (bytes > 1) out += static_cast<char>((w >> 8) & 0xFF);
    if (bytes > 2) out += static_cast<char>(w & 0xFF);
    count = 0;
    pads = 0;
  }
  // Characters left in an unfinished group are not written: "TWFuTQ" decodes to "Man".
  return out;
}
