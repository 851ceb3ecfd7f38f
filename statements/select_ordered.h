// The response file of a SELECT with ORDER BY: a new work file in the TMP
// directory (query/work_file.h) into which the query engine writes the
// sorted rows, and from which the runner prints them.
#pragma once

#include "query/work_file.h"

namespace velm {

// Creates the response file.  When no name can be made, or the file cannot
// be created, the failure has been reported (without a title: the message
// and the name in parentheses) and the result is not kCreated.
[[nodiscard]] WorkFile MakeWorkFileName();

}  // namespace velm
