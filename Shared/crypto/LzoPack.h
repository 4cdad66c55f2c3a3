// Packing of every protocol message and every file chunk: a fast single-pass LZ77 coder whose
// block body uses the LZO1X instruction set (LZO1X-1 matching), with a length header in place
// of the format's end instruction, wrapped in a frame with two check values.
//
// Frame (all words little-endian):
//   0  u32  Checksum32 of the plain data
//   4  u32  Checksum32 of the packed block (offset 8 to the end)
//   8  ...  packed block: a 2-byte length header (4 bytes from 32768 on), then the body
// Empty plain data gives an empty frame.
//
// The server decodes exactly what these routines write, so the writer's choices (which match,
// which instruction form) are part of the format and are fixed by the tests byte for byte.
// The reader treats its input as hostile: every length, distance and count is checked
// against the buffers before anything is read, written or allocated.
//
// No state is kept between calls; any number of threads may pack and unpack at once (a
// TLzoPackingStream or a TLzoUnpackingStream belongs to one thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "Classes.h"

// A frame or block that cannot be unpacked. The text says which check failed:
// kLzoCorrupted (block check, or a block that does not decode) or kLzoCorrupted2 (the
// decoded data does not match its check value).
class ELzoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kLzoCorrupted = "Data corrupted. Cannot decompress.";
inline constexpr const char* kLzoCorrupted2 = "Data corrupted. Cannot decompress 2.";
inline constexpr const char* kLzoTooLarge = "Données de plus de 268435456 octets une fois décompressées : refusées.";

// The largest plain length a block header can state (2^31 - 1).
inline constexpr uint64_t kLzoMaxPlainLength = 0x7FFFFFFF;
// The largest plain length a frame is unpacked to: the largest message (kMaxMessageSize,
// BlockSocket.h); every frame read is a message or a smaller file chunk. A header that states
// more is refused (kLzoTooLarge) before anything is decoded or allocated.
inline constexpr uint64_t kLzoMaxUnpackedLength = 256u * 1024 * 1024;

// The frame's check value: a two-sum over little-endian 32-bit words; 0 for no data.
uint32_t Checksum32(const void* Data, size_t Length);

// The most that the packed block of L plain bytes can take: L + L/8 + 71.
size_t SynLZOCompressBound(size_t L);

// How hard the writer looks for repeats. Store writes the data as one literal run, a block
// every reader decodes: for data known not to pack (already encrypted), where the search
// would cost time and find nothing.
enum class TLzoEffort { Search, Store };

// Writes the packed block (header and body) of L bytes into Out, which holds at least
// SynLZOCompressBound(L) bytes, and returns the block's size. L is at most kLzoMaxPlainLength
// (std::length_error otherwise).
size_t SynLZOCompress(const void* Data, size_t L, void* Out, TLzoEffort Effort = TLzoEffort::Search);

// The plain length stated by the block's header, or -1 when the block is too short to hold
// its header.
int64_t SynLZODecompressedLength(const void* Block, size_t BlockSize);

// Decodes the block into Out, which holds OutSize bytes; returns the plain length L. Fails
// (returns -1, having written nothing outside Out) when L differs from OutSize or the block is
// malformed: cut short, a literal run beyond L, a distance reaching before the start of the
// output, an instruction that the writer never produces, or bytes left after the output is full.
int64_t SynLZODecompress(const void* Block, size_t BlockSize, void* Out, size_t OutSize);

// The most that the frame of L plain bytes can take: 8 + SynLZOCompressBound(L).
inline size_t PackedFrameBound(size_t L) { return 8 + SynLZOCompressBound(L); }

// Writes the frame of L bytes into Out, which holds at least PackedFrameBound(L) bytes, and
// returns its size (0 for no data). L is at most kLzoMaxPlainLength (std::length_error).
size_t PackFrame(const void* Data, size_t L, void* Out, TLzoEffort Effort = TLzoEffort::Search);

// Empties Dest and writes the frame of Source's whole content (whatever Source's position);
// leaves both positioned at their ends. Source and Dest must be different streams.
void PackStream(TMemoryStream& Source, TMemoryStream& Dest, TLzoEffort Effort = TLzoEffort::Search);

// Empties Dest and writes the plain data of the frame that is Source's whole content; leaves
// both positioned at their ends. Fails with ELzoError: kLzoCorrupted and kLzoTooLarge leave
// Dest empty, kLzoCorrupted2 leaves the decoded bytes in Dest.
void UnpackStream(TMemoryStream& Source, TMemoryStream& Dest);

// UnpackStream of a frame held elsewhere (Frame and Size), into Dest, with the same checks
// and failures.
void UnpackFrame(const void* Frame, size_t Size, TMemoryStream& Dest);

// Where the decoding of a block body stands between two calls of LzoDecodeSome: the body
// still to read, the bytes made so far and the rest of the instruction in progress.
struct TLzoDecodeState {
  const uint8_t* Ip = nullptr;  // the next body byte
  const uint8_t* Ie = nullptr;  // the end of the body
  uint64_t Length = 0;          // the plain length the header states
  uint64_t Produced = 0;        // plain bytes made so far
  size_t MatchLeft = 0;         // match bytes still to copy, from MatchDistance back,
  size_t MatchDistance = 0;
  size_t LiteralsLeft = 0;      // then literals still to copy from Ip
  bool MatchPosition = false;   // after literals only a match may follow
  bool Started = false;
};

enum class TLzoDecodeResult { Done, Paused, Failed };

// The one decoder of the format. Makes the next plain bytes at Op, at most up to Oe, and
// returns Paused when Oe stopped it, Done when the body ended with the plain length made,
// Failed when the body is malformed (any check of SynLZODecompress). The bytes before Op must
// be the ones made last, as far back as a match may reach (49,151 bytes) or all of them.
TLzoDecodeResult LzoDecodeSome(TLzoDecodeState& State, uint8_t* Op, uint8_t* Oe);

// The plain bytes of a frame held in memory, made as they are read: besides the frame (not
// owned, it must outlive the stream) only a window of plain bytes is held, the farthest match
// distance behind the last byte made and a step ahead. It accepts and refuses exactly the
// frames UnpackStream does: the frame's own checks (size, block check, header, the most a body
// can give, the largest message) raise in the constructor; a body that does not decode raises kLzoCorrupted where
// the reading meets the fault; the plain check value is compared once the last byte has been
// made (kLzoCorrupted2). Finish makes whatever is left and so checks a frame whose reader
// stopped early. A failure holds: every later read raises it again.
//
// Read-only and forward: Seek moves on freely and back within the window; further back the
// decoding starts again from the frame's start (correct but slow, for readers that look at a
// table placed after the items). CanSeekBack is false.
class TLzoUnpackingStream : public TStream {
 public:
  TLzoUnpackingStream(const void* Frame, size_t FrameSize);
  ~TLzoUnpackingStream() override;

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  int64_t Size() override { return FVisible; }
  bool CanSeekBack() const override { return false; }

  // The plain length the frame states.
  int64_t PlainLength() const { return static_cast<int64_t>(FLength); }
  // What Size shows and Read reaches (0 to PlainLength): a trailer after a packet stays
  // hidden from the packet's reader.
  void SetVisibleSize(int64_t Size);
  // Makes the plain bytes not made yet, keeping none, and checks them. Reads still work.
  void Finish();

  // The window's size in bytes (for the tests).
  size_t WindowCapacity() const { return FCapacity; }

 private:
  // Sets the decoding back to the body's first byte, the window empty (the check value's sums
  // stay: bytes made again are not counted twice).
  void Rewind();
  // Makes the next plain bytes into the window, dropping its oldest ones when it is full.
  void Produce();
  [[noreturn]] void Fail(const char* Message);

  const uint8_t* FBody = nullptr;
  size_t FBodySize = 0;
  uint64_t FLength = 0;
  uint32_t FPlainCheck = 0;
  TLzoDecodeState FState;
  std::unique_ptr<uint8_t[]> FWindow;
  size_t FCapacity = 0;
  uint64_t FBase = 0;  // the plain position of the window's first byte
  size_t FFill = 0;
  uint64_t FPosition = 0;
  int64_t FVisible = 0;
  // The plain check value's sums over the words before FCheckPos (which only goes forward:
  // bytes made again after a seek back are not counted twice).
  uint32_t FSum1 = 0, FSum2 = 0;
  uint64_t FCheckPos = 0;
  bool FChecked = false;
  const char* FFailure = nullptr;
};

// PackStream's frame (TLzoEffort::Search) of bytes given in pieces, so that a message can be
// written straight into its packed form: the frame is byte for byte the one PackStream makes
// of all the pieces together, however they are cut. Besides the frame it holds only a window
// of plain bytes: the farthest match distance behind the scan, the literal run not yet written
// and the bytes not yet scanned. A match that runs on to the last byte received waits for the
// next piece (or the end) to know its length.
//
// Write-only: Seek and Position only tell how many bytes were written, and CanSeekBack is
// false, so writers that patch a value afterwards work it out beforehand instead.
class TLzoPackingStream : public TStream {
 public:
  // The frame goes to Dest from byte Offset on; Dest's first Offset bytes stay as they are.
  explicit TLzoPackingStream(TMemoryStream& Dest, int64_t Offset = 0);
  ~TLzoPackingStream() override;

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  int64_t Size() override { return static_cast<int64_t>(FTotal); }
  bool CanSeekBack() const override { return false; }

  // Completes the frame and returns its size; Dest's size becomes Offset plus that size (an
  // empty frame for no data). Nothing may be written afterwards.
  int64_t Finish();

  // The scan waits until this many plain bytes have come (default 16 KiB), so that a packet
  // written a few bytes at a time costs a copy per write; tests make it small.
  void SetScanStep(size_t Bytes) { FScanStep = Bytes == 0 ? 1 : Bytes; }

 private:
  void Scan(bool Final);
  // Measures the match in progress on to the bytes received; false when it reaches the last
  // of them and more may come.
  bool FinishMatch(bool Final);
  void EmitMatch(size_t Length);
  void MakeRoom();
  void EnsureOut(size_t Extra);
  uint8_t* Out() { return FDest.Memory() + FOp; }

  TMemoryStream& FDest;
  int64_t FOffset;
  size_t FOp;           // the next output byte, in Dest
  size_t FOutCapacity;  // of Dest, as reserved here
  // The window: plain bytes from position FBase on (positions count from the first byte).
  std::unique_ptr<uint8_t[]> FWindow;
  size_t FWindowCapacity = 0;
  size_t FFill = 0;
  uint64_t FBase = 0;
  uint64_t FTotal = 0;    // bytes written
  uint64_t FScanned = 0;  // bytes the checksum and the scan have seen
  std::unique_ptr<uint32_t[]> FDict;  // offsets in the window
  uint64_t FIp = 4;   // the next position to probe
  uint64_t FLit = 0;  // the first byte of the pending literal run
  bool FInMatch = false;  // a match at FIp from FMatchEntry, at least FMatchLength long
  uint64_t FMatchEntry = 0;
  size_t FMatchLength = 0;
  uint32_t FSum1 = 0, FSum2 = 0;  // Checksum32 of the words before FCheckPos
  uint64_t FCheckPos = 0;
  size_t FScanStep = 16384;
  bool FFinished = false;
};
