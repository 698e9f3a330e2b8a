/*
 * Finds directory entries by wildcard. FindFirstFile reads the whole directory at once, keeps the
 * matching names sorted in a handle and returns the first. FindNextFile only walks that list, so
 * later changes in the directory do not show. The caller must pass a non-null handle to FindClose
 * to free it.
 */
#include "platform/find_file.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>

struct FindHandle {
  std::vector<std::string> names;
  size_t next = 0;
};

namespace {

// The cast matters because tolower is undefined for negative values other than EOF.
char Fold(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  // The general matcher would demand a dot and refuse "README".
  if (pattern == "*.*") return true;
  // Iterative matcher with one backtrack point for the latest '*'.
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && Fold(pattern[p]) == Fold(name[n])))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      // Lets the latest '*' take one more character and tries again. For "*.rw" and "a.rw.rw" the
      // first ".rw" leaves text over, so the star grows until it covers "a.rw".
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

FindHandle* FindFirstFile(std::string_view pattern, FindData& data) {
  const size_t cut = pattern.find_last_of("/\\");
  // The separator stays in the directory part: "img\*.bmp" searches "img/" for "*.bmp".
  std::string directory = cut == std::string_view::npos ? std::string(".") : std::string(pattern.substr(0, cut + 1));
  std::replace(directory.begin(), directory.end(), '\\', '/');
  const std::string_view leaf = cut == std::string_view::npos ? pattern : pattern.substr(cut + 1);
  if (leaf.empty()) return nullptr;

  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return nullptr;
  auto* handle = new FindHandle;
  while (const dirent* entry = ::readdir(dir)) {
    if (WildcardMatch(leaf, entry->d_name)) handle->names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(handle->names.begin(), handle->names.end());
  if (handle->names.empty()) {
    delete handle;
    return nullptr;
  }
  data.cFileName = handle->names[0];
  handle->next = 1;
  return handle;
}

bool FindNextFile(FindHandle* handle, FindData& data) {
  if (!handle || handle->next >= handle->names.size()) return false;
  data.cFileName = handle->names[handle->next++];
  return true;
}

void FindClose(FindHandle* handle) { delete handle; }
