// Work files of an ordered SELECT (the response file and the sort's spill
// file): where they go and how they are created.
//
// They go into the directory named by the environment variable TMP, or into
// the current directory when TMP is unset or empty.  A name is the TMP text,
// a "/" unless the text is empty or already ends in one, and "st" followed
// by six characters that make it unique.
//
// A file is created exclusively (it must not exist yet) with mode 0600 and
// opened for reading and writing, so no other program can take its name
// between the choice of the name and the creation, nor read the rows.
#pragma once

#include <string>

#include "common/file.h"

namespace velm {

// The TMP text with its separator: "" or a text that ends in "/".
std::string WorkFileDirectory();

enum class WorkFileResult {
  kCreated,     // the file is open under `name`
  kNoName,      // no unused name could be found; `name` is the template
  kNotCreated,  // the file could not be created; `name` is the name tried
};

struct WorkFile {
  WorkFileResult result = WorkFileResult::kNoName;
  std::string name;
  File file;
};

// Creates a new work file in `directory` (as WorkFileDirectory gives it).
// A name that another program takes between the choice and the creation is
// replaced by another; the unique-name service of the Env chooses them.
[[nodiscard]] WorkFile CreateWorkFile(const std::string& directory);

}  // namespace velm
