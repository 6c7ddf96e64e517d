#pragma once

// A path followed as the kernel follows it when a program opens it: one name at a time from "/",
// each link read and followed where it lies (an absolute target from "/", a relative one from the
// folder that holds the link), a link at the end followed too, ".." taken from the folder the walk
// has reached (never from the text of a link), at most as many links as the kernel follows in one
// lookup and as many names as a configured path may hold. So the walk ends where a later open of
// the path would land, whatever its text says. The caller judges each step that could lead
// elsewhere later: a link about to be followed, a ".." about to be taken, a name where the walk
// cannot go on.
//
// Blocking: a few system calls per name. Reads only, except where a step makes a missing folder.

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files/rooted_fs.hpp"

namespace link_walk {

// The walk ends short after this many names (a link's names included), where no configured path
// lies, and after more links than the kernel follows in one lookup, which lead nowhere.
inline constexpr int kDepthCap = 256;
inline constexpr int kMaxLinks = 40;

// What the caller says at each step; a step left empty lets the walk go on (or end, at a stop)
// without a word.
struct Steps {
  // Before the link `name` in the folder open as `here` is followed: why it must not be (the walk
  // ends there with that refusal); empty to follow it.
  std::function<std::string(int here, const std::string& name)> at_link;
  // Before a ".." is taken from the folder open as `here` up to the folder open as `above`: why it
  // must not be; empty to take it.
  std::function<std::string(int here, int above)> at_up;
  // Where the walk cannot go on at `name` in the folder open as `here`: the name is missing there
  // (`missing`), or something other than a folder stands there with names left below it, or it is
  // out of the walk's reach (too deep, too many links, a link that cannot be read, a folder that
  // cannot be opened). Why the walk must not end there (a refusal); else, for a missing name,
  // `made` says whether the caller made a folder there (the walk goes on into it).
  std::function<std::string(int here, const std::string& name, bool missing, bool& made)> at_stop;
};

struct Walked {
  // What the path names, open (O_PATH); where the walk ended short, the last folder it reached.
  platform::rooted_fs::OwnedFd fd;
  // Where it ended short: the names left from there, the one it stopped at first ("." and ".."
  // among them taken as written). Empty where it reached the whole path.
  std::filesystem::path rest;
  // A step's refusal; the walk ended where it was given.
  std::string refusal;
  bool whole() const { return fd && rest.empty() && refusal.empty(); }
};

// The folders the walks of one judgement reached from "/" by plain names alone (no link followed,
// no ".." taken on the way from "/"; an absolute link's target starts such a way again), open, by
// the text of the names: a later walk of that judgement whose path, or an absolute link's target on
// its way, begins with the same names goes on from the longest of them, as the earlier walk left it,
// instead of opening each again. No step is judged on such a way (a step judges only a link, a
// ".." or a stop), so the later walk judges what it would have judged from "/"; and what it
// reaches is what the earlier walk found on the way. Kept for one judgement only, never between two.
struct Reached {
  std::vector<std::pair<std::string, platform::rooted_fs::OwnedFd>> folders;
};

// Walks the absolute `path` (a relative one reaches nothing). With `folders_only`, everything it
// names must be a folder: a file at its end stands in the way (at_stop). With `reached`, it starts
// from the folders earlier walks of the same judgement reached (Reached) and adds those it reaches.
Walked walk(const std::filesystem::path& path, const Steps& steps, bool folders_only = false,
            Reached* reached = nullptr);

// The same for a path that mostly holds no link (a configured folder, a settings file): where the
// kernel's own lookup of it lands at its very name (no ".." in it, and the kernel names what it
// opened by the path's own text, so no link was followed on the way or at the end), the walk would
// meet no step, and that one lookup (an open and a look at the route it gives) is the walk; else
// walk() name by name.
Walked walk_expecting_no_link(const std::filesystem::path& path, const Steps& steps, bool folders_only = false,
                              Reached* reached = nullptr);

// Adds the folder `folder` to the ways `reached` where the kernel's own lookup reaches it at its
// own name (as walk_expecting_no_link: one lookup); else adds nothing. For a judgement whose walks
// mostly begin with the same folder (the home), before the first of them.
void reach_directly(const std::filesystem::path& folder, Reached& reached);

}  // namespace link_walk
