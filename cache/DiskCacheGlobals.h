// The disk cache's process-wide objects: the instance manager (with the
// folder of TAVO_DISK_CACHE) and the record-flush queue with its thread
// "dc_db_flush_thr" (started only when TAVO_DISK_CACHE is set). Made by
// the engine's cache-tier hook at load and again in a fork child, where
// the inherited ones are abandoned (their threads are gone); destroyed at
// exit, the manager first (its instances queue their last records), then
// the queue, whose thread writes everything still waiting. Called on one
// thread at a time (start-up, fork child, exit).
#pragma once

void CreateDiskCacheGlobals();
void DestroyDiskCacheGlobals();
