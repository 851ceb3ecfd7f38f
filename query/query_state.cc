/*
 * Holds the one shared state object, constructed on first use.
 */
#include "query/query_state.h"

namespace velm {

QueryEngineState& QueryEngine() {
  static QueryEngineState state;
  return state;
}

}  // namespace velm
