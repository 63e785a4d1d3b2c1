#include "net/sys_www.h"

namespace dlaunch {

SysWWW::~SysWWW() = default;

}  // namespace dlaunch
