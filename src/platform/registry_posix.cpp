// The registry as an INI file under the system root.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/syscalls.h"
#include "base/text.h"

namespace ls::platform {
namespace {

// Trailing slashes are dropped so a root of "/opt/x/" gives "/opt/x/etc/lsserver". A root of "/"
// becomes empty, which gives "/etc/lsserver" rather than "//etc/lsserver".
std::string RegistryDir() {
  std::string root = SystemRoot();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return (root == "/" ? std::string() : root) + "/etc/lsserver";
}

// A line of a section: a value we understand, or any other line kept as it stands.
struct Line {
  // A line gets a name only when the text after its first "=" decodes. An undecodable value line
  // is kept verbatim and is never found by name.
  std::string name;  // empty for a kept line
  std::string raw;   // the text after "=" (typed), or the whole kept line
};

struct Section {
  std::string key;
  std::vector<Line> lines;
};

struct Document {
  std::vector<std::string> head;  // lines before the first section
  std::vector<Section> sections;
};

// Control characters and DEL are refused so a name or key cannot break its line. Names may not
// hold "=" because Load splits at the first one, nor start with "[". Empty text is always refused.
bool Storable(std::string_view text, bool isKey) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
    if (isKey && c == ']') return false;
    if (!isKey && c == '=') return false;
  }
  return !text.empty() && (isKey || text.front() != '[');
}

// Only backslash, LF and CR are escaped: a value "a", LF, "b" is stored as the five characters
// a\nb.
std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

// A backslash takes the next character literally, except that n and r become LF and CR. A lone
// trailing backslash is kept.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Encode(const RegistryValue& v) {
  if (v.type == RegistryValue::Type::Dword) return "dword:" + std::to_string(v.number);
  return "sz:" + Escape(v.text);
}

// A dword takes 1 to 10 decimal digits with no sign, so the uint64_t sum cannot overflow. The
// result is then capped at 4294967295, so "dword:4294967296" gives nullopt.
std::optional<RegistryValue> Decode(std::string_view raw) {
  if (raw.substr(0, 3) == "sz:") return RegistryValue::String(Unescape(raw.substr(3)));
  if (raw.substr(0, 6) == "dword:") {
    std::string digits(raw.substr(6));
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n > 0xFFFFFFFFull) return std::nullopt;
    return RegistryValue::Dword(static_cast<uint32_t>(n));
  }
  return std::nullopt;
}

// The file's lines, each without its "\n"; what could be read of it when a
// read fails, none when it cannot be opened.
std::vector<std::string> RegistryLines() {
  // A missing file gives no lines, so readers see no keys at all. A last line without "\n" is
  // still returned, and a "\r" is left for Load.
  std::vector<std::string> lines;
  const int fd = sys::Table().open(RegistryFilePath().c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return lines;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = sys::Table().read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  sys::Table().close(fd);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Writes all of text to the new file at path; false with errno set when
// it cannot be made or not all of text went in.
bool WriteNewFile(const std::string& path, const std::string& text) {
  // write may take part of the text, so it loops. EINTR is retried, and a zero-byte write stops
  // the loop instead of spinning. The result of close counts because a write error can show only
  // there.
  const int fd = sys::Table().open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = sys::Table().write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool closed = sys::Table().close(fd) == 0;
  return done == text.size() && closed;
}

// A line "[...]" always opens a section. Duplicate headers stay separate sections, and Find sees
// the first. Blank lines become kept lines with empty raw, which Save drops.
Document Load() {
  Document doc;
  for (std::string& line : RegistryLines()) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      doc.sections.push_back({line.substr(1, line.size() - 2), {}});
      continue;
    }
    Line l;
    auto eq = line.find('=');
    if (eq != std::string::npos && eq > 0 && Decode(std::string_view(line).substr(eq + 1))) {
      l.name = line.substr(0, eq);
      l.raw = line.substr(eq + 1);
    } else {
      l.raw = line;
    }
    // head keeps the original line text, not the parsed Line.
    if (doc.sections.empty()) doc.head.push_back(line);
    else doc.sections.back().lines.push_back(std::move(l));
  }
  return doc;
}

// The text goes to a temporary file that rename puts in place of the registry, so a reader sees
// either the old file or the new one whole. The pid suffix keeps concurrent processes' temporary
// files apart. On failure the old file stays.
bool Save(const Document& doc) {
  std::ostringstream out;
  for (const auto& h : doc.head) out << h << "\n";
  for (size_t i = 0; i < doc.sections.size(); ++i) {
    const auto& s = doc.sections[i];
    // One blank line between sections (blank kept lines are not written).
    if (i > 0 || (!doc.head.empty() && !doc.head.back().empty())) out << "\n";
    out << "[" << s.key << "]\n";
    for (const auto& l : s.lines) {
      if (l.name.empty()) {
        if (!l.raw.empty()) out << l.raw << "\n";
      } else {
        out << l.name << "=" << l.raw << "\n";
      }
    }
  }
  const std::string path = RegistryFilePath();
  const std::string tmp = path + ".tmp." + std::to_string(getpid());
  if (!WriteNewFile(tmp, out.str())) {
    sys::Table().unlink(tmp.c_str());
    return false;
  }
  if (sys::Table().rename(tmp.c_str(), path.c_str()) != 0) {
    sys::Table().unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Holds the writers' lock for one read-modify-write of the file.
class WriteLock {
 public:
  // The lock is on a separate file because Save replaces registry.ini by rename, which would leave
  // a lock on the old file. The directories are made first so the lock file and the temporary file
  // can be created. Closing the descriptor releases the flock.
  WriteLock() {
    CreateDirectories(RegistryDir());
    fd_ = sys::Table().open((RegistryDir() + "/registry.lock").c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      while (sys::Table().flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~WriteLock() {
    if (fd_ >= 0) sys::Table().close(fd_);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Keys match without regard to ASCII case, and the first match wins.
Section* Find(Document& doc, std::string_view key) {
  for (auto& s : doc.sections)
    if (AsciiIEquals(s.key, key)) return &s;
  return nullptr;
}

}  // namespace

std::string RegistryFilePath() { return RegistryDir() + "/registry.ini"; }

// Readers take no lock and rely on Save's rename for a whole file.
bool RegistryKeyExists(std::string_view key) {
  Document doc = Load();
  return Find(doc, key) != nullptr;
}

bool RegistryCreateKey(std::string_view key) { return RegistryWriteValues(key, {}, true); }

// Names are checked before the lock is taken, so a bad name changes nothing. A matched value keeps
// the spelling of its stored name, and new values go at the end of the section. A new key is
// stored in the caller's spelling.
bool RegistryWriteValues(std::string_view key, const RegistryValues& values, bool createKey) {
  if (!Storable(key, true)) return false;
  for (const auto& [name, value] : values) {
    (void)value;
    if (!Storable(name, false)) return false;
  }
  WriteLock lock;
  if (!lock.Held()) return false;
  Document doc = Load();
  Section* s = Find(doc, key);
  if (!s) {
    if (!createKey) return false;
    doc.sections.push_back({std::string(key), {}});
    s = &doc.sections.back();
  } else if (values.empty()) {
    return true;
  }
  for (const auto& [name, value] : values) {
    bool replaced = false;
    for (auto& l : s->lines) {
      if (!l.name.empty() && AsciiIEquals(l.name, name)) {
        l.raw = Encode(value);
        replaced = true;
        break;
      }
    }
    // When a name appears twice in values, the second replaces the first, which was appended just
    // before.
    if (!replaced) s->lines.push_back({name, Encode(value)});
  }
  return Save(doc);
}

std::optional<RegistryValue> RegistryReadValue(std::string_view key, std::string_view name) {
  Document doc = Load();
  Section* s = Find(doc, key);
  if (!s) return std::nullopt;
  for (const auto& l : s->lines)
    if (!l.name.empty() && AsciiIEquals(l.name, name)) return Decode(l.raw);
  return std::nullopt;
}

// Only the first section matching without regard to case is removed. When none matches, the file
// is left untouched.
bool RegistryDeleteKey(std::string_view key) {
  WriteLock lock;
  if (!lock.Held()) return false;
  Document doc = Load();
  for (auto it = doc.sections.begin(); it != doc.sections.end(); ++it) {
    if (AsciiIEquals(it->key, key)) {
      doc.sections.erase(it);
      return Save(doc);
    }
  }
  return false;
}

}  // namespace ls::platform
