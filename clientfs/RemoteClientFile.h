// RemoteClientFile: the common base of the files that the cloud family of
// back ends (cloud file systems and the test back ends) hand out. It adds
// nothing to NamedClientFile; it marks a file as one whose object lives
// behind a RemoteClientFS.
#pragma once

#include "clientfs/ClientFile.h"

class RemoteClientFile : public NamedClientFile {};
