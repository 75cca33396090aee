// The reduction loops of the level the element-wise loops run at.
#include "engine/cpu/loops/reduce_loops.hpp"

#include <cstring>

#include "engine/cpu/loops/loops.hpp"

namespace norva::engine::cpu::loops {
namespace base {
extern const ReduceTable kReduceTable;
}
namespace avx2 {
extern const ReduceTable kReduceTable;
}
namespace avx512 {
extern const ReduceTable kReduceTable;
}

namespace {
const ReduceTable* const kAll[] = {&base::kReduceTable, &avx2::kReduceTable,
                                   &avx512::kReduceTable};

const ReduceTable* named(const char* isa) {
  for (const ReduceTable* t : kAll)
    if (std::strcmp(t->isa, isa) == 0) return t;
  return nullptr;
}
}  // namespace

const ReduceTable& reduce_table() {
  // The element-wise table's level is the one this processor runs best; a level without
  // reduction loops of its own cannot occur (every level builds both).
  static const ReduceTable* const t = named(table().isa);
  return *t;
}

const ReduceTable* reduce_table_for(const char* isa) {
  const LoopTable* levels[8];
  int n = available_tables(levels, 8);
  for (int i = 0; i < n; ++i)
    if (std::strcmp(levels[i]->isa, isa) == 0) return named(isa);
  return nullptr;
}

}  // namespace norva::engine::cpu::loops
