#include "internal/workspace/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/codec.h"
#include "internal/base/path.h"
#include "internal/base/random.h"
#include "internal/workspace/confined.h"

namespace orv::workspace {

namespace {

bool IsSpecial(mode_t m) { return !S_ISREG(m) && !S_ISDIR(m) && !S_ISLNK(m); }

// Names in a folder (without "." and ".."), sorted bytewise; the descriptor
// stays owned by the caller.
base::Result<std::vector<std::string>> ReadNames(int dirfd) {
  int d = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return base::Fail(PathError("open", ".", errno));
  DIR* dir = ::fdopendir(d);
  if (dir == nullptr) {
    int e = errno;
    ::close(d);
    return base::Fail(PathError("readdir", ".", e));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* de = ::readdir(dir)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  int e = errno;
  ::closedir(dir);
  if (e != 0) return base::Fail(PathError("readdir", ".", e));
  std::sort(names.begin(), names.end());
  return names;
}

// parent + "/" + name.
std::string Child(const std::string& parent, const std::string& name) {
  std::string s;
  s.reserve(parent.size() + 1 + name.size());
  s.append(parent);
  s.push_back('/');
  s.append(name);
  return s;
}

struct Walker {
  const ConfinedRoot& root;
  const PathFilter& hide;
  std::vector<Entry> out;

  // rel: path of dirfd relative to the start folder ("" for the start);
  // base_rel: the same folder relative to the root.
  base::Result<> Walk(int dirfd, const std::string& rel, const std::string& base_rel) {
    auto names = ReadNames(dirfd);
    if (!names) return {};  // listed but not entered
    for (const std::string& name : *names) {
      std::string p = rel.empty() ? name : Child(rel, name);
      std::string bp = base_rel == "." ? name : Child(base_rel, name);
      struct stat st {};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (out.size() >= kMaxTreeEntries) return base::Fail(kTreeLimit);
      if (std::count(p.begin(), p.end(), '/') > kMaxTreeSlashes) continue;
      if (S_ISLNK(st.st_mode)) {
        auto loc = root.Locate(bp, true);
        if (!loc || !loc->exists) continue;
        if (IsSpecial(loc->st.st_mode) || S_ISLNK(loc->st.st_mode)) continue;
        if (hide && (hide(root.Absolute(bp)) || hide(root.Absolute(loc->rel)))) continue;
        out.push_back(Entry{p, false, static_cast<std::int64_t>(loc->st.st_size),
                            ModeText(loc->st.st_mode)});
        continue;
      }
      if (IsSpecial(st.st_mode)) continue;
      if (hide && hide(root.Absolute(bp))) continue;
      out.push_back(Entry{p, S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size),
                          ModeText(st.st_mode)});
      if (S_ISDIR(st.st_mode)) {
        int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        UniqueFd guard(sub);
        auto r = Walk(sub, p, bp);
        if (!r) return r;
      }
    }
    return {};
  }
};

}  // namespace

void WriteJson(base::JsonWriter& w, const Entry& e) {
  w.BeginObject();
  w.Field("path", e.path);
  w.Field("dir", e.dir);
  w.Field("size", e.size);
  w.Field("mode", e.mode);
  w.EndObject();
}

std::string ModeText(mode_t m) {
  std::string s;
  if (S_ISDIR(m)) s += 'd';
  if (S_ISLNK(m)) s += 'L';
  if (S_ISBLK(m) || S_ISCHR(m)) s += 'D';
  if (S_ISFIFO(m)) s += 'p';
  if (S_ISSOCK(m)) s += 'S';
  if (m & S_ISUID) s += 'u';
  if (m & S_ISGID) s += 'g';
  if (S_ISCHR(m)) s += 'c';
  if (m & S_ISVTX) s += 't';
  if (!S_ISDIR(m) && !S_ISLNK(m) && !S_ISBLK(m) && !S_ISCHR(m) && !S_ISFIFO(m) && !S_ISSOCK(m) &&
      !S_ISREG(m)) {
    s += '?';
  }
  if (s.empty()) s.push_back('-');
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (m & (1u << (8 - i))) ? rwx[i] : '-';
  return s;
}

base::Result<std::vector<Entry>> List(std::string_view root, std::string_view folder,
                                      const PathFilter& hide) {
  auto base_dir = DirInside(root, ".");
  if (!base_dir) return base::Fail(base_dir.error());
  auto start = DirInside(root, folder);
  if (!start) return base::Fail(start.error());
  auto cr = ConfinedRoot::Open(*base_dir);
  if (!cr) return base::Fail(cr.error());
  auto start_rel = base::RelativePath(*base_dir, *start);
  if (!start_rel) return base::Fail(kEscapesRoot);
  if (hide && hide(*start)) return base::Fail(kSensitivePath);
  auto fd = cr->OpenAt(*start_rel, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Fail(fd.error());
  auto names = ReadNames(fd->get());
  if (!names) return base::Fail(names.error());
  Walker w{*cr, hide, {}};
  auto r = w.Walk(fd->get(), "", *start_rel);
  if (!r) return base::Fail(r.error());
  return std::move(w.out);
}

base::Result<std::string> ReadFile(std::string_view root, std::string_view path,
                                   const PathFilter& hide) {
  auto base_dir = DirInside(root, ".");
  if (!base_dir) return base::Fail(base_dir.error());
  auto rel = RelInside(*base_dir, path);
  if (!rel) return base::Fail(rel.error());
  auto cr = ConfinedRoot::Open(*base_dir);
  if (!cr) return base::Fail(cr.error());
  auto loc = cr->Locate(*rel, true);
  if (!loc) return base::Fail(loc.error());
  if (!loc->exists) {
    if (loc->via_link) return base::Fail(kEscapesRoot);
    return base::Fail(PathError("lstat", *rel, ENOENT));
  }
  if (hide && hide(cr->Absolute(loc->rel))) return base::Fail(kSensitivePath);
  if (loc->name.empty() || !S_ISREG(loc->st.st_mode)) return base::Fail(kSpecialFile);
  if (loc->st.st_size > kMaxFileBytes) return base::Fail(kFileTooLarge);
  // O_NONBLOCK keeps a pipe swapped in after the check from blocking the open.
  int fd = ::openat(loc->dir.get(), loc->name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return base::Fail(kEscapesRoot, "path changed during lookup");
    return base::Fail(PathError("open", *rel, e));
  }
  UniqueFd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(PathError("stat", *rel, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(kSpecialFile);
  if (st.st_size > kMaxFileBytes) return base::Fail(kFileTooLarge);
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  std::string data;
  // Room for one byte past the limit (a file that grew), not filled first:
  // the reads write it.
  data.resize_and_overwrite(static_cast<std::size_t>(kMaxFileBytes) + 1, [](char*, std::size_t n) { return n; });
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(PathError("read", *rel, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > static_cast<std::size_t>(kMaxFileBytes)) return base::Fail(kFileTooLarge);
  data.resize(got);
  return data;
}

base::Result<> WriteFile(std::string_view root, std::string_view path, std::string_view data,
                         const PathFilter& hide) {
  if (data.size() > static_cast<std::size_t>(kMaxFileBytes)) return base::Fail(kFileTooLarge);
  auto base_dir = DirInside(root, ".");
  if (!base_dir) return base::Fail(base_dir.error());
  auto rel = RelInside(*base_dir, path);
  if (!rel) return base::Fail(rel.error());
  if (HasGitSegment(*rel)) return base::Fail(kGitPathRejected);
  auto parent = ValidateWorkdir(*base_dir, base::PathDir(base::JoinPath(*base_dir, *rel)));
  if (!parent) return base::Fail(parent.error());
  auto prel = base::RelativePath(*base_dir, *parent);
  if (!prel) return base::Fail(kEscapesRoot);
  if (HasGitSegment(*prel)) return base::Fail(kGitPathRejected);
  auto frel = base::RelativePath(*base_dir, base::JoinPath(*parent, base::PathBase(*rel)));
  if (!frel) return base::Fail(kEscapesRoot);
  if (HasGitSegment(*frel)) return base::Fail(kGitPathRejected);

  auto cr = ConfinedRoot::Open(*base_dir);
  if (!cr) return base::Fail(cr.error());
  auto loc = cr->Locate(*rel, true);
  if (!loc) return base::Fail(loc.error());
  if (!loc->exists && loc->via_link) return base::Fail(kEscapesRoot);
  if (HasGitSegment(loc->rel)) return base::Fail(kGitPathRejected);
  if (hide && hide(cr->Absolute(loc->rel))) return base::Fail(kSensitivePath);
  mode_t mode = 0644;
  if (loc->exists) {
    if (loc->name.empty() || !S_ISREG(loc->st.st_mode)) return base::Fail(kSpecialFile);
    mode = loc->st.st_mode & 07777;
  }

  const int dirfd = loc->dir.get();
  std::string tmp = ".orv-write-";
  tmp.append(base::Hex(base::RandomBytes(8)));
  int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(PathError("open", *rel, errno));
  // Errors name the file being written, not the temporary (a full disk is
  // the file's problem to the caller).
  auto fail = [&](base::Error err) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return base::Fail(std::move(err));
  };
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(PathError("write", *rel, errno));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return fail(PathError("chmod", *rel, errno));
  if (::fsync(fd) != 0) return fail(PathError("sync", *rel, errno));
  int c = ::close(fd);
  fd = -1;
  if (c != 0) return fail(PathError("close", *rel, errno));
  if (::renameat(dirfd, tmp.c_str(), dirfd, loc->name.c_str()) != 0) {
    return fail(PathError("rename", loc->rel, errno));
  }
  ::fsync(dirfd);
  return {};
}

}  // namespace orv::workspace
