#include "platform/web/charset.hpp"

#include <iconv.h>

#include <cerrno>

#include "platform/text/pytext.hpp"

namespace platform::charset {
namespace {

std::string canonical(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
    out += c;
  }
  return out;
}

bool one_of(const std::string& name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (name == n) return true;
  return false;
}

class Iconv {
 public:
  explicit Iconv(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

bool is_utf8_name(std::string_view name) { return one_of(canonical(name), {"utf-8", "utf8", "u8"}); }

std::optional<std::string> decode(std::string_view bytes, std::string_view name) {
  const std::string n = canonical(name);
  if (is_utf8_name(n)) {
    if (!pytext::is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  if (one_of(n, {"latin-1", "latin1", "iso-8859-1", "iso8859-1", "8859", "cp819", "l1", "iso-ir-100", "csisolatin1"})) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (unsigned char c : bytes) pytext::append_utf8(out, c);
    return out;
  }
  // Only plain names reach iconv: a suffix such as "//IGNORE" or "//TRANSLIT" from a server's
  // header would otherwise turn a failure into silently dropped or replaced characters.
  if (n.empty() || n.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.:") != std::string::npos)
    throw UnknownCharset("unknown encoding: " + std::string(name));
  Iconv cd(n);
  if (!cd.ok()) throw UnknownCharset("unknown encoding: " + std::string(name));
  std::string out;
  out.resize(bytes.size() * 2 + 16);
  char* in_ptr = const_cast<char*>(bytes.data());  // iconv's signature; the input is not written
  std::size_t in_left = bytes.size();
  std::size_t used = 0;
  auto step = [&](char** in, std::size_t* left) {
    for (;;) {
      char* out_ptr = out.data() + used;
      std::size_t out_left = out.size() - used;
      const std::size_t r = iconv(cd.get(), in, left, &out_ptr, &out_left);
      used = out.size() - out_left;
      if (r != static_cast<std::size_t>(-1)) return true;
      if (errno != E2BIG) return false;  // EILSEQ, or EINVAL: a sequence cut off at the end
      out.resize(out.size() * 2);
    }
  };
  if (!step(&in_ptr, &in_left)) return std::nullopt;
  if (!step(nullptr, nullptr)) return std::nullopt;  // ends any shift state
  out.resize(used);
  // iconv's UTF-8 output is valid by construction; keep the guarantee explicit for odd tables.
  if (!pytext::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace platform::charset
