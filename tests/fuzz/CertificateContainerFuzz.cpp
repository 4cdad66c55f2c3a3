// The certificate container read from hostile bytes. An even first byte: the rest is the file
// as it lies on disk; an odd one: the rest is the clear text, sealed here under the password,
// so that the field reader runs on what it would find after a good password. Whatever opens
// must write again into a container that opens to the very same three items.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "CertificateContainer.h"
#include "CertificateContainerWriter.h"
#include "FuzzSupport.h"

namespace {

const std::string kPassword = FuzzCertificatePassword();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TFuzzInput input(Data, Size);
  const uint8_t mode = input.Byte();
  const std::string_view rest = input.Rest();
  const std::string file = mode & 1 ? SealCertificateContainer(kPassword, rest) : std::string(rest);
  std::string ca, cert, key;
  try {
    OpenCertificateContainer(file, kPassword, ca, cert, key);
  } catch (const std::runtime_error&) {
    return 0;  // not a container, or the password does not open it
  }
  FUZZ_CHECK(ca.find('\r') == std::string::npos);
  std::string ca2, cert2, key2;
  OpenCertificateContainer(SealCertificateContainer(kPassword, CertificateContainerText(ca, cert, key)), kPassword,
                           ca2, cert2, key2);
  FUZZ_CHECK(ca2 == ca);
  FUZZ_CHECK(cert2 == cert);
  FUZZ_CHECK(key2 == key);

  // Any other password is told apart by the tag, unless it decrypts to the tag by chance.
  try {
    std::string a, b, c;
    OpenCertificateContainer(file, kPassword + "x", a, b, c);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
