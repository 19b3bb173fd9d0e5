// S3UploadResume: finishes the uploads to S3 that earlier processes left
// behind (their copies, PendingUpload::ClaimOrphans). The multipart session
// such a writer opened is aborted; a copy whose writer had closed goes up
// whole through an upload of its own and is removed once it landed; a copy
// whose writer never closed, or whose upload fails again, is kept and
// reported. Runs in the background (StartS3UploadResume) so that a program
// never waits for it to start; the pass once per process.
#pragma once

#include <chrono>

class S3ClientManager;

// The pass in the calling thread, with manager's clients: the number of
// objects that landed.
int ResumeS3Uploads(S3ClientManager& manager);
// Starts the pass on a thread of its own, once per process, when copies
// are left at all.
void StartS3UploadResume();
// Waits for the background pass of this process, at most limit; false
// when it still runs.
bool WaitForS3UploadResume(std::chrono::milliseconds limit);
