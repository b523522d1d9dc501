// The text helpers and the path and name tests on the input as a string,
// each writing into a buffer of exactly its documented size.
#include "fuzz_check.h"
#include "storage_helpers.h"
#include "text_helpers.h"

#include <unistd.h>
#include <string_view>

namespace {

// The backslash is in the set itself, so in escaped text it can only stand as an escape or as an
// escaped character; check_shell relies on that.
constexpr std::string_view kShellSpecial = " #$%^&()+[];'\\{}=`|<>\"*?~!\t\n";

bool shell_special(char c) {
  return kShellSpecial.find(c) != std::string_view::npos;
}

void check_html(const std::string &source) {
  // Room for 505 characters and the NUL.
  ExactBuffer out(506);
  Html_Escape(source.c_str(), out.get());
  FUZZ_CHECK(out.terminated());
  const std::string_view text(out.get());
  FUZZ_CHECK(text.size() <= 505);
  FUZZ_CHECK(text.find_first_of("<>\"'") == std::string_view::npos);
  // Every "&" begins one of the entities, and undoing them gives the
  // start of the source.
  std::string undone;
  // Undoes the escaping as it scans: for "&lt;b" the entity at 0 adds '<', i moves to 3, and the
  // loop's own step lands on 'b'. An entity cut short at the size limit matches nothing in the
  // list and fails the check on known.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      undone += text[i];
      continue;
    }
    bool known = false;
    for (const auto &[entity, c] :
         {std::pair<std::string_view, char>{"&quot;", '"'},
          {"&amp;", '&'},
          {"&lt;", '<'},
          {"&gt;", '>'},
          {"&#39;", '\''}}) {
      if (text.substr(i, entity.size()) == entity) {
        undone += c;
        i += entity.size() - 1;
        known = true;
        break;
      }
    }
    FUZZ_CHECK(known);
  }
  // Only a prefix is compared, since long sources may be cut to fit. Going through c_str() ends
  // the source at its first NUL, where Html_Escape's argument ends too.
  FUZZ_CHECK(std::string_view(source.c_str()).substr(0, undone.size()) ==
             undone);
}

void check_nbsp(const std::string &source) {
  ExactBuffer out(512);
  Space_To_Nbsp(source.c_str(), out.get());
  FUZZ_CHECK(out.terminated());
  FUZZ_CHECK(std::strchr(out.get(), ' ') == nullptr);
  FUZZ_CHECK(std::strlen(out.get()) <= 511);
  // In place, for sources within the limit, the same result.
  if (std::strlen(source.c_str()) <= 511) {
    // 511 characters and the NUL just fill the buffer, so the strcpy() below cannot overrun it.
    ExactBuffer same(512, '\0');
    std::strcpy(same.get(), source.c_str());
    Space_To_Nbsp(same.get(), same.get());
    FUZZ_CHECK(std::strcmp(same.get(), out.get()) == 0);
  }
}

void check_cut(const std::string &source) {
  ExactBuffer line(source.size() + 1);
  // Copies the whole input, bytes behind an embedded NUL included, so that the count below also
  // sees changes past the end of the string.
  std::memcpy(line.get(), source.c_str(), source.size() + 1);
  Cut_Line_End(line.get());
  const std::size_t n = std::strlen(line.get());
  FUZZ_CHECK(std::strpbrk(line.get(), "\r\n") == nullptr);
  FUZZ_CHECK(std::memcmp(line.get(), source.data(), n) == 0);
  int changed = 0;
  for (std::size_t i = 0; i < source.size(); ++i)
    changed += line.get()[i] != source[i];
  // Room for one CR and one LF to be overwritten, as in "ab\r\n"; every other byte must stay as it
  // was.
  FUZZ_CHECK(changed <= 2);
}

void check_shell(const std::string &source) {
  const std::size_t n = std::strlen(source.c_str());
  // The worst case escapes every character: "$$" becomes four characters, five bytes with the NUL.
  ExactBuffer out(2 * n + 1);
  Escape_Shell_String(out.get(), source.c_str());
  FUZZ_CHECK(out.terminated());
  // A backslash before every special character, and nothing else added.
  std::string undone;
  for (const char *p = out.get(); *p != '\0'; ++p) {
    if (*p == '\\') {
      // After a backslash at the very end, p is on the NUL, which is not in the set, so the check
      // fails before the loop can step past the buffer.
      ++p;
      FUZZ_CHECK(shell_special(*p));
    } else {
      FUZZ_CHECK(!shell_special(*p));
    }
    undone += *p;
  }
  FUZZ_CHECK(undone == source.c_str());
}

void check_reserved(const std::string &source) {
  const int r = Is_Reserved_Folder(source.c_str());
  FUZZ_CHECK(r == 0 || r == 1);
  // Checked one way only: a result of 0 says nothing about the prefix, which is 11 characters
  // long.
  if (r == 1) FUZZ_CHECK(std::strncmp(source.c_str(), "/mnt/HD/HD_", 11) == 0);
}

void check_disk(const std::string &source) {
  const std::size_t n = std::strlen(source.c_str());
  // The name is replaced in place, and "null" needs 5 bytes even when the source is shorter.
  ExactBuffer name(n + 1 < 5 ? 5 : n + 1);
  std::memcpy(name.get(), source.c_str(), n + 1);
  Scsi_To_Disk_Name(name.get());
  const std::string_view r(name.get());
  FUZZ_CHECK(r == "sda" || r == "sdb" || r == "null");
}

}  // namespace

// The stand-in device library reports channel code 5 (both hosts), so
// scsi names map to devices too.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // mkdtemp() writes the final name over the X's, so this must be a writable array. If it fails,
  // the inputs still run, without the store set up here.
  static char store[] = "/tmp/text_fuzz_store.XXXXXX";
  if (::mkdtemp(store) == nullptr) return 0;
  ::setenv("DEVICE_STORE_DIR", store, 1);
  const std::string channel = std::string(store) + "/dev_channel";
  if (std::FILE *f = std::fopen(channel.c_str(), "w")) {
    std::fputs("5\n", f);
    std::fclose(f);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  // Built with its size, so NULs in the input are kept; the helpers, given c_str(), see only what
  // precedes the first one.
  const std::string source(reinterpret_cast<const char *>(data), size);
  check_html(source);
  check_nbsp(source);
  check_cut(source);
  check_shell(source);
  check_reserved(source);
  check_disk(source);
  return 0;
}
