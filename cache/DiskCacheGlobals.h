// The disk cache's process-wide objects: the instance manager (with the
// folder of TAVO_DISK_CACHE), the record-flush queue with its thread
// "dc_db_flush_thr" (started only when TAVO_DISK_CACHE is set), the
// pinning engine (DiskCacheFetchManager), the usage monitor of
// DISK_CACHE_SZL, and the read statistics, whose report (TAVO_CACHE_STATS)
// the teardown writes last. Made by
// the engine's cache-tier hook at load and again in a fork child, where
// the inherited ones are abandoned (their threads are gone); destroyed at
// exit, the usage monitor and the pinning engine first, then the manager
// (its instances queue their last records), then the queue, whose thread
// writes everything still waiting. Called on one
// thread at a time (start-up, fork child, exit).
#pragma once

void CreateDiskCacheGlobals();
void DestroyDiskCacheGlobals();
// Stops and destroys the pinning engine alone, at the start of the exit
// while the file systems still work (DestroyDiskCacheGlobals then finds
// it gone). Its interrupted pins stay in progress for the next process.
void DestroyDiskCacheFetchManager();
// Before an exec replaces the program: the records still waiting in the
// flush queue, and the pending usage records, are written now.
void FlushDiskCacheRecords();
