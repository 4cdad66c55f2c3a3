/*
 * Writes and reads the part of the wire form that packets share: the class name, then the fields
 * of the query or response base. Saving and loading both run parent first, so the fields are read
 * in the order they were written. To rebuild a packet, the name is read and looked up in the
 * registry, the class's factory makes an instance, and its LoadFromStream reads the rest.
 */
#include "Packet.h"

#include <fcntl.h>
#include <unistd.h>

#include "MD5.h"
#include "SecureRandom.h"
#include "StreamEncoding.h"

void TAbstractPacket::SaveToStream(TStream& Stream) { StreamWriteString(Stream, ClassName()); }

// Clear is virtual, so this resets the derived fields as well; an override must therefore call its
// parent before it reads its own fields.
void TAbstractPacket::LoadFromStream(TStream&) { Clear(); }

std::unique_ptr<TAbstractPacket> TAbstractPacket::CreateFromStream(TStream& Stream, bool ResetPosition) {
  if (ResetPosition) Stream.SetPosition(0);
  auto packet = CreateForClassName(Stream);
  if (packet) packet->LoadFromStream(Stream);
  return packet;
}

std::unique_ptr<TAbstractPacket> TAbstractPacket::CreateForClassName(TStream& Stream) {
  const std::string name = StreamReadString(Stream);
  const auto* cls = PacketClassList().Find(name);
  return cls ? cls->Create() : nullptr;
}

void TAbstractPacket::SaveToFile(const std::string& FileName) {
  TMemoryStream mem;
  // Serialised in memory before the file is opened, so an exception here leaves an existing file
  // untouched.
  SaveToStream(mem);
  const int fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw EStreamError("Impossible de créer le fichier \"" + FileName + "\"");
  const char* p = reinterpret_cast<const char*>(mem.Memory());
  int64_t left = mem.Size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
    if (n <= 0) {
      ::close(fd);
      throw EWriteError();
    }
    p += n;
    left -= n;
  }
  // Some write errors are reported only at close, so its result counts as part of the writing.
  if (::close(fd) != 0) throw EWriteError();
}

void TAbstractPacketQuery::Clear() {
  TAbstractPacket::Clear();
  FClientError.Clear();
}

void TAbstractPacketQuery::SaveToStream(TStream& Stream) {
  TAbstractPacket::SaveToStream(Stream);
  StreamWriteStringList(Stream, FClientError, false, false);
}

void TAbstractPacketQuery::LoadFromStream(TStream& Stream) {
  TAbstractPacket::LoadFromStream(Stream);
  StreamReadStringList(Stream, FClientError, false, false);
}

std::string NewRandomCryptKey() {
  return MD5DigestToStr(MD5OfString(std::to_string(RandomBelow(2147483647u))));
}

void TAbstractPacketResponse::Clear() {
  TAbstractPacket::Clear();
  // Loading a response draws a key here too, which the one read from the stream then replaces.
  FNextCryptKey = NewRandomCryptKey();
  FErrorMsg.clear();
}

void TAbstractPacketResponse::SaveToStream(TStream& Stream) {
  TAbstractPacket::SaveToStream(Stream);
  StreamWriteString(Stream, FNextCryptKey);
  StreamWriteString(Stream, FErrorMsg);
}

void TAbstractPacketResponse::LoadFromStream(TStream& Stream) {
  TAbstractPacket::LoadFromStream(Stream);
  FNextCryptKey = StreamReadString(Stream, kMaxResponseTextBytes);
  FErrorMsg = StreamReadString(Stream, kMaxResponseTextBytes);
}

const TPacketClassList::TPacketClass* TPacketClassList::Find(std::string_view Name) const {
  for (const auto& item : FItems)
    if (SameClassName(item.Name, Name)) return &item;
  return nullptr;
}
