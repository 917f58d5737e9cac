#pragma once

namespace tamo::ide {

// The source revision the program was built from ("git describe" of the tree
// at build time, "-dirty" when it had local changes), or "unknown" when the
// tree was not a git checkout. Generated at build time.
const char* BuildRevision();

}  // namespace tamo::ide
