// The packet model: every message between the agent and the backup server is a packet,
// serialised with its class name first. Queries go to the server, responses come back.
// A receiver rebuilds a packet by looking its class name up in PacketClassList.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"

class TAbstractPacket {
 public:
  virtual ~TAbstractPacket() = default;
  TAbstractPacket(const TAbstractPacket&) = delete;
  TAbstractPacket& operator=(const TAbstractPacket&) = delete;

  // The class name, which is also the packet's type tag on the wire.
  virtual std::string_view ClassName() const = 0;

  // Resets the packet's fields to their defaults (the parent's first).
  virtual void Clear() {}
  // Appends the packet at the stream's position: class name, then the fields, parents first.
  virtual void SaveToStream(TStream& Stream);
  // Reads what follows the class name, after resetting the whole packet.
  virtual void LoadFromStream(TStream& Stream);

  // Rebuilds one packet from the stream; nullptr when the class name is not registered
  // (the stream then stands just after the name). A truncated packet raises the stream's
  // read error.
  static std::unique_ptr<TAbstractPacket> CreateFromStream(TStream& Stream, bool ResetPosition);
  // CreateFromStream's first half: reads the class name and makes an instance of that class,
  // its fields not read yet; nullptr when the name is not registered.
  static std::unique_ptr<TAbstractPacket> CreateForClassName(TStream& Stream);

  // True for a packet that carries a file list: the list's folder table position counts from
  // the packet's first byte, so such a packet only travels in a stream of its own.
  virtual bool CarriesFileList() const { return false; }

  // Creates (or replaces) the file and writes the packet into it.
  void SaveToFile(const std::string& FileName);

 protected:
  TAbstractPacket() = default;
};

class TAbstractPacketQuery : public TAbstractPacket {
 public:
  void Clear() override;
  void SaveToStream(TStream& Stream) override;
  void LoadFromStream(TStream& Stream) override;

  // Lines of client-side error text carried to the server.
  const TStringList& ClientError() const { return FClientError; }
  TStringList& ClientError() { return FClientError; }

 protected:
  TAbstractPacketQuery() { TAbstractPacketQuery::Clear(); }
  TStringList FClientError;
};

// The most bytes that a response's short texts take: its next key (32 characters in every
// real reply), its error text and the support's name of a start. A peer's longer text is
// refused when it is read: it would be copied and converted on its way to the user.
inline constexpr size_t kMaxResponseTextBytes = 64 * 1024;

class TAbstractPacketResponse : public TAbstractPacket {
 public:
  TAbstractPacketResponse() { TAbstractPacketResponse::Clear(); }
  std::string_view ClassName() const override { return "TAbstractPacketResponse"; }

  // A fresh random next key and no error.
  void Clear() override;
  void SaveToStream(TStream& Stream) override;
  // Refuses a next key or an error text of more than kMaxResponseTextBytes.
  void LoadFromStream(TStream& Stream) override;

  const std::string& NextCryptKey() const { return FNextCryptKey; }
  void SetNextCryptKey(std::string Value) { FNextCryptKey = std::move(Value); }
  const std::string& ErrorMsg() const { return FErrorMsg; }
  void SetErrorMsg(std::string Value) { FErrorMsg = std::move(Value); }

 protected:
  std::string FNextCryptKey;
  std::string FErrorMsg;
};

// The next-key text of a new response: the MD5 text of the decimal text of a random integer
// from 0 to 2147483646.
std::string NewRandomCryptKey();

// A list that owns its objects: an object leaves it only by Extract (ownership passes to the
// caller) or is destroyed by Delete and Clear.
template <class T>
class TSimpleObjectList {
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  T& GetItem(int Index) const { return *FItems.at(static_cast<size_t>(Index)); }
  T* Add(std::unique_ptr<T> Item) {
    FItems.push_back(std::move(Item));
    return FItems.back().get();
  }
  void Delete(int Index) { FItems.erase(FItems.begin() + Index); }
  std::unique_ptr<T> Extract(int Index) {
    auto item = std::move(FItems.at(static_cast<size_t>(Index)));
    FItems.erase(FItems.begin() + Index);
    return item;
  }
  void Clear() { FItems.clear(); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

 private:
  std::vector<std::unique_ptr<T>> FItems;
};

using TPacketList = TSimpleObjectList<TAbstractPacket>;

// The registry of the classes a packet can be rebuilt as, in the protocol's order.
class TPacketClassList {
 public:
  using TFactory = std::function<std::unique_ptr<TAbstractPacket>()>;
  struct TPacketClass {
    std::string Name;
    TFactory Create;
  };

  int Count() const { return static_cast<int>(FItems.size()); }
  const TPacketClass& GetItem(int Index) const { return FItems.at(static_cast<size_t>(Index)); }
  // The first class whose name equals Name without regard to ASCII case, or nullptr.
  const TPacketClass* Find(std::string_view Name) const;

  template <class T>
  void Add() {
    FItems.push_back({std::string(T().ClassName()), [] { return std::make_unique<T>(); }});
  }

 private:
  std::vector<TPacketClass> FItems;
};

// The one registry, filled on first use with every class of the protocol in order, and
// read-only afterwards.
const TPacketClassList& PacketClassList();
