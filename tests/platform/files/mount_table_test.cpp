// Where a folder lies in its own file system, the same by every route that leads to it, and the
// places compared that way with what the mounts below them show.
#include "platform/files/mount_table.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <sys/stat.h>

#include "platform/files/rooted_fs.hpp"
#include "support/core_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using ::platform::rooted_fs::OwnedFd;

OwnedFd opened(const fs::path& path) { return OwnedFd(::open(path.c_str(), O_PATH | O_CLOEXEC)); }

std::optional<mount_table::Place> place_at(const fs::path& path, const std::vector<mount_table::Mount>& mounts) {
  const OwnedFd fd = opened(path);
  return fd ? mount_table::place_of(fd.get(), mounts) : std::nullopt;
}

// How the child `child` ended: its exit code, or -1 where a signal ended it.
int exit_code_of(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(MountTable, AFolderIsPlacedByItsPathInItsFileSystemWhateverLinkLeadsToIt) {
  zembra::testkit::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "a/b");
  fs::create_directory_symlink(base / "a", base / "link");
  const auto mounts = mount_table::read();
  ASSERT_FALSE(mounts.empty());
  const auto b = place_at(base / "a/b", mounts);
  const auto a = place_at(base / "a", mounts);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->path.filename(), "b");
  EXPECT_EQ(place_at(base / "link/b", mounts), b);
  EXPECT_TRUE(mount_table::within(*b, *a));
  EXPECT_TRUE(mount_table::within(*a, *a));
  EXPECT_FALSE(mount_table::within(*a, *b));
  // A name that only begins like another is not inside it.
  fs::create_directories(base / "ab");
  EXPECT_FALSE(mount_table::within(*place_at(base / "ab", mounts), *a));
  // A removed folder cannot be placed.
  const OwnedFd gone = opened(base / "a/b");
  fs::remove(base / "a/b");
  EXPECT_FALSE(mount_table::place_of(gone.get(), mounts));
}

TEST(MountTable, ARegionOfContentsOnlyHoldsWhatLiesInItNotItself) {
  zembra::testkit::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "run/own/deep");
  const auto mounts = mount_table::read();
  mount_table::Regions regions;
  const OwnedFd run = opened(base / "run");
  ASSERT_TRUE(regions.add(run.get(), 7, /*contents_only=*/true, mounts));
  EXPECT_EQ(regions.holding(*place_at(base / "run", mounts)), nullptr);
  fs::path rest;
  const auto* held = regions.holding(*place_at(base / "run/own/deep", mounts), &rest);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->folder, 7u);
  EXPECT_EQ(rest, fs::path("own/deep"));
  EXPECT_NE(regions.lying_in(*place_at(base, mounts)), nullptr);
  EXPECT_EQ(regions.lying_in(*place_at(base / "run/own", mounts)), nullptr);
}

// A bind mount shows a folder under another path: placed the same; and a mount below a place
// shows its part there, so what lies in that part counts as the place. As root, in a child's own
// mount namespace.
TEST(MountTable, ABindMountIsPlacedWhereItsFolderLiesAndCountsForThePlaceAboveIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  zembra::testkit::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "cache/inner/x");
  fs::create_directories(base / "elsewhere");
  fs::create_directories(base / "other/y");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
    if (::mount((base / "cache/inner").c_str(), (base / "elsewhere").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((base / "other").c_str(), (base / "cache/inner/x").c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(3);
    const auto mounts = mount_table::read();
    const auto shown = place_at(base / "elsewhere", mounts);
    const auto inner = place_at(base / "cache/inner", mounts);
    if (!shown || !inner || !(*shown == *inner)) ::_exit(4);
    mount_table::Regions regions;
    const OwnedFd cache = opened(base / "cache");
    if (!regions.add(cache.get(), 0, false, mounts)) ::_exit(5);
    // ~/other, shown below the cache at cache/inner/x: its folders count as the cache's.
    fs::path rest;
    if (regions.holding(*place_at(base / "other/y", mounts), &rest) == nullptr || rest != "inner/x/y") ::_exit(6);
    if (regions.holding(*place_at(base / "elsewhere", mounts)) == nullptr) ::_exit(7);
    ::_exit(0);
  }
  const int code = exit_code_of(child);
  if (code == 2) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(code, 0);
}

// The table escapes blanks, tabs, newlines and backslashes in its fields as octal; an overlay's
// options escape commas too, and the overlay keeps a ':' of a folder's name behind a backslash.
TEST(MountTable, TheTableIsReadWithItsEscapesUndone) {
  std::istringstream table(
      "36 35 98:0 /mnt\\0401 /srv/with\\011tab\\134back rw,noatime master:1 - ext4 /dev/my\\040disk rw\n"
      "70 47 0:41 / /m rw,relatime - overlay overlay rw,lowerdir=/l/lo\\040x\\134:y\\134\\054z::/l/data,"
      "upperdir=/u/up,workdir=/u/wk,uuid=on\n"
      "71 47 0:42 / /n rw - overlay overlay rw,lowerdir+=/a\\054b,datadir+=/d,upperdir=/u,workdir=/w\n"
      "72 47 0:43 / /o rw - overlay overlay rw,lowerdir=relative/dir,upperdir=/u,workdir=/w\n"
      "cut short\n");
  const auto mounts = mount_table::parse(table);
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(mounts[0].id, 36u);
  EXPECT_EQ(mounts[0].device, "98:0");
  EXPECT_EQ(mounts[0].root, "/mnt 1");
  EXPECT_EQ(mounts[0].mount_point, "/srv/with\ttab\\back");
  EXPECT_EQ(mounts[0].type, "ext4");
  EXPECT_EQ(mounts[0].source, "/dev/my disk");
  EXPECT_EQ(mounts[1].type, "overlay");
  using Folders = std::vector<fs::path>;
  EXPECT_EQ(mount_table::overlay_folders(mounts[1]), (Folders{"/u/up", "/u/wk", "/l/lo x:y,z", "/l/data"}));
  EXPECT_EQ(mount_table::overlay_folders(mounts[2]), (Folders{"/u", "/w", "/a,b", "/d"}));
  EXPECT_EQ(mount_table::overlay_folders(mounts[3]), std::nullopt);  // a relative name cannot be placed
}

// A descriptor whose mount is not in the table cannot be placed, even where a mount listed under
// another number lies above its route.
TEST(MountTable, ADescriptorOfAMountNotInTheTableIsNotPlaced) {
  zembra::testkit::TempDir dir;
  const OwnedFd fd = opened(fs::canonical(dir.path()));
  auto mounts = mount_table::read();
  ASSERT_TRUE(mount_table::place_of(fd.get(), mounts));
  struct statx stx {};
  ASSERT_EQ(::statx(fd.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &stx), 0);
  // The same mount under another number, as a table read in another namespace, or before the
  // mount was made again, would list it: its point still lies above the descriptor's route.
  std::size_t renumbered = 0;
  for (auto& m : mounts)
    if (m.id == stx.stx_mnt_id) {
      m.id += 1u << 30;
      ++renumbered;
    }
  ASSERT_EQ(renumbered, 1u);
  EXPECT_FALSE(mount_table::place_of(fd.get(), mounts));
}

// An overlay's folders that are not to be found at all: a container's root overlay was made
// outside its view, so nothing here reaches them; any other overlay's folder that cannot be found
// (renamed since it was mounted) cannot be told and is reported.
TEST(MountTable, AnOverlaysMissingFoldersCountOnlyForTheRootOfAContainer) {
  zembra::testkit::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path gone = base / "not-here";
  const std::string options =
      "rw,lowerdir=" + (gone / "l").string() + ",upperdir=" + (gone / "u").string() + ",workdir=" + (gone / "w").string();
  struct Case {
    const char* name;
    const char* mount_point;
    bool told;
  };
  for (const Case& c : {Case{"the_root_of_a_container", "/", true}, Case{"an_overlay_made_here", "/srv/o", false}}) {
    SCOPED_TRACE(c.name);
    std::istringstream table("80 1 0:99 / " + std::string(c.mount_point) + " rw - overlay overlay " + options + "\n");
    const auto mounts = mount_table::parse(table);
    ASSERT_EQ(mounts.size(), 1u);
    std::string why;
    const auto kept = mount_table::kept_at(mount_table::Place{"0:99", "/home/u/.local/state/zembra"}, mounts, why);
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(why.empty(), c.told) << why;
  }
}

// A file system on a block device the kernel's device list does not name (no sysfs in view, a
// device gone) may lie on a loop device's file, through a partition or a mapped device whose number
// is not the loop driver's: what keeps it cannot be told. The folder the test runs in, on the
// machine's own device, is told.
TEST(MountTable, WhatABlockDeviceTheKernelDoesNotNameShowsCannotBeTold) {
  for (const char* device : {"7:1048575", "259:1048575", "253:1048575"}) {
    SCOPED_TRACE(device);
    std::istringstream table("80 1 " + std::string(device) + " / /srv/d rw - ext4 /nowhere/dev rw\n");
    const auto mounts = mount_table::parse(table);
    std::string why;
    EXPECT_TRUE(mount_table::kept_at(mount_table::Place{device, "/state/zembra"}, mounts, why).empty());
    EXPECT_NE(why, "");
  }
  zembra::testkit::TempDir dir;
  const auto mounts = mount_table::read();
  const auto place = place_at(fs::canonical(dir.path()), mounts);
  ASSERT_TRUE(place);
  std::string why;
  mount_table::kept_at(*place, mounts, why);
  EXPECT_EQ(why, "");
  // Nor where what the device is made of cannot be read: here, with every descriptor taken.
  if (place->device.starts_with("0:")) return;  // no block device
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit few{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(2);
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    std::string none;
    mount_table::kept_at(*place, mounts, none);
    ::_exit(none.empty() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no limit on descriptors can be set here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "taken as made of no loop device";
}

}  // namespace

namespace {

// Every answer about the folders under `base`, as text, from `mounts`.
std::string answers(const fs::path& base, const std::vector<mount_table::Mount>& mounts) {
  std::ostringstream out;
  out << "tmpfs at";
  for (const mount_table::Mount* m : mount_table::of_type(mounts, "tmpfs")) out << " " << m->mount_point.string();
  out << "\n";
  for (const char* name : {"", "a", "a/b", "a/b/c", "ab", "ab/x", "other", "other/y", "c"}) {
    const fs::path path = base / name;
    const OwnedFd fd = opened(path);
    out << name << ":";
    if (!fd) continue;
    const auto place = mount_table::place_of(fd.get(), mounts);
    if (!place) {
      out << "unplaced\n";
      continue;
    }
    out << place->device << " " << place->path.string() << " routes";
    for (const auto& route : mount_table::routes_to(*place, fd.get(), mounts)) out << " " << route.string();
    out << " below";
    if (const auto below = mount_table::shown_below(fd.get(), mounts))
      for (const auto& shown : *below) out << " " << shown.mount_point.string() << "=" << shown.place.path.string();
    mount_table::Regions regions;
    out << " regions";
    if (regions.add(fd.get(), 0, false, mounts))
      for (const auto& r : regions.regions()) out << " " << r.place.path.string() << "@" << r.route_below.string();
    std::string why;
    out << " kept " << mount_table::kept_at(*place, mounts, why).size() << why << "\n";
  }
  return out.str();
}

}  // namespace

// The table current() keeps is looked up by id, device, mount point and type rather than mount by mount:
// the answers are those of a plain copy of it, with mounts stacked, nested, bound twice and named
// like a prefix of another, made out of order; and a mount made since is in the next table's.
// In a child's own mount namespace (a user namespace of its own where not root).
TEST(MountTable, TheKeptTableAnswersAsThePlainTableDoes) {
  zembra::testkit::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  for (const char* name : {"a", "ab", "other/y", "c"}) fs::create_directories(base / name);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(2);
    // Mapped, so that what it makes in its own mounts has an owner.
    auto put = [](const char* file, const std::string& text) {
      const OwnedFd fd(::open(file, O_WRONLY | O_CLOEXEC));
      return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    };
    if (uid != 0 && (!put("/proc/self/setgroups", "deny") || !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
                     !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")))
      ::_exit(2);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
    auto mount_at = [&](const char* what, const fs::path& at) {
      const bool bind = what[0] == '/';
      return ::mount(bind ? what : "none", at.c_str(), bind ? nullptr : "tmpfs", bind ? MS_BIND : 0,
                     bind ? nullptr : "size=64k") == 0;
    };
    if (!mount_at("tmpfs", base / "ab") || !mount_at("tmpfs", base / "a") || ::mkdir((base / "a/b").c_str(), 0700) != 0 ||
        !mount_at((base / "other").c_str(), base / "a/b") || !mount_at((base / "other").c_str(), base / "c") ||
        !mount_at("tmpfs", base / "c"))
      ::_exit(3);
    mount_table::forget_current();
    const auto kept = mount_table::current();
    const std::vector<mount_table::Mount> plain = *kept;
    const std::string expected = answers(base, plain);
    if (answers(base, *kept) != expected) ::_exit(4);
    // Every folder placed, and the mounts below the base seen from it.
    if (expected.find("unplaced") != std::string::npos || expected.find(" " + (base / "a/b").string() + "=") == std::string::npos)
      ::_exit(5);
    // A mount made since: the next table places what it shows.
    if (::mkdir((base / "a/b/c").c_str(), 0700) != 0 || !mount_at("tmpfs", base / "a/b/c")) ::_exit(3);
    const auto next = mount_table::current();
    if (next == kept || next->size() != kept->size() + 1) ::_exit(6);
    const std::vector<mount_table::Mount> next_plain = *next;
    if (answers(base, *next) != answers(base, next_plain)) ::_exit(7);
    const OwnedFd inner = opened(base / "a/b/c");
    const auto place = mount_table::place_of(inner.get(), *next);
    if (!place || place->path != "/") ::_exit(8);
    ::_exit(0);
  }
  const int code = exit_code_of(child);
  if (code == 2) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(code, 0);
}

namespace {

// The names of `path` below `folder`, name by name as the path's own iteration gives them: what
// names_below() must answer however the texts are written.
std::optional<fs::path> names_below_by_names(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (const fs::path& f : folder) {
    if (f.empty()) continue;
    if (p == path.end() || *p != f) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p)
    if (!p->empty()) rest /= *p;
  return rest;
}

}  // namespace

TEST(MountTable, TheNamesBelowAFolderAreItsNamesWhateverTheTextsHold) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/c", "/a"},  {"/a/b/c", "/a/b/c"}, {"/a/b/c", "/"},    {"/", "/"},         {"/ab/c", "/a"},
      {"/a", "/a/b"},    {"/a/b/", "/a"},      {"/a/b", "/a/"},    {"/a//b", "/a"},    {"/a/./b", "/a"},
      {"/a/../b", "/a"}, {"/a/b", "/a/.."},    {"a/b", "/a"},      {"/a/b", "a"},      {"/a/b/c", "/a//b"},
      {"/x/y", "/x/y/"}, {"/.z/y", "/.z"},     {"/a/b..", "/a"},   {"/a/b.", "/a/b"},  {"/a", ""},
  };
  for (const auto& [path, folder] : cases) {
    SCOPED_TRACE(std::string(path) + " below " + folder);
    const auto got = mount_table::names_below(path, folder);
    const auto want = names_below_by_names(path, folder);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) EXPECT_EQ(got->native(), want->native());
  }
}
