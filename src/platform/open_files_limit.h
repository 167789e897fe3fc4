#pragma once

// The process's limit of open descriptors. A program that dials through spare sockets
// holds many at once, beyond the soft limit that desktop sessions start with (often 1024):
// the soft limit is raised towards `target`, never beyond the hard limit and never
// lowered. It is the process's own setting, so the owner of the sockets raises it once,
// where it makes them; failures leave the limit as it was.

namespace platform {

void raiseOpenFilesLimit(unsigned long target);
// The soft limit as it stands; 1024, the common default, when it cannot be read.
unsigned long openFilesLimit();

}  // namespace platform
