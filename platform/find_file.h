// Directory search with wildcards, in the manner of the Windows search calls:
// the pattern's directory part (up to the last '/' or '\') is searched, its
// last part is matched against every entry with '*' (any run of characters)
// and '?' (one character), ignoring ASCII case as Windows does, and "*.*"
// matches every name. Bare entry names are returned, "." and ".." included
// where the pattern matches them, in byte order of the names so that runs are
// reproducible.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct FindData {
  std::string cFileName;  // bare name of the latest match
};

struct FindHandle;

// Starts a search. Returns null (no match, or the directory cannot be read)
// or a handle, with the first match in data.
FindHandle* FindFirstFile(std::string_view pattern, FindData& data);
// Moves to the next match; false when there is none.
bool FindNextFile(FindHandle* handle, FindData& data);
// Ends a search and frees the handle.
void FindClose(FindHandle* handle);

// True when name matches the wildcard pattern under the rules above.
bool WildcardMatch(std::string_view pattern, std::string_view name);
