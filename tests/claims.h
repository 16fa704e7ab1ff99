// The suite's claims on keys, and the log its leak check reads. Tests and the scripts the suite
// runs make their folders side by side, under keys that collide (ftok keeps 16 bits of an
// inode): each key they take is claimed in the suite's folder of claims, DIR, so that no other
// takes it while it is in use. A claim is an flock'ed file DIR/locks/KKKKKKKK (the key in hex),
// held while its descriptor is open; each claim's start is logged to DIR/proven as "KEY TIME"
// (TIME in whole seconds, as the kernel stamps an object's making: what is made under the key
// before then is not the claimant's), and a claimant that has judged and removed what stood
// under its key logs the end, "KEY TIME end". tests/helpers/ipc_state.sh reads that log.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tools/workdir.h"

namespace harness {

class SuiteClaims : public workdir::Claims {
 public:
  explicit SuiteClaims(std::string dir) : dir_(std::move(dir)) {}
  // Lets go of every claim still held.
  ~SuiteClaims() override;
  SuiteClaims(const SuiteClaims&) = delete;
  SuiteClaims& operator=(const SuiteClaims&) = delete;

  bool claim(key_t key, bool (*nothing_under)(key_t), bool* free, std::string* error) override;
  // The lock file of the claim on `key` in the folder of claims `dir`.
  static std::string lock_file(const std::string& dir, key_t key);
  // Whether a claimant holds the claim on `key` in `dir` now: a lock that the caller gets is
  // let go at once.
  static bool held(const std::string& dir, key_t key);
  // Logs that the claims on `keys` end: what is made under them from now on is not the
  // claimant's. False with `error` set if the log cannot be written.
  bool log_ends(const std::vector<key_t>& keys, std::string* error) const;

 private:
  std::string dir_;
  std::vector<int> locks_;
};

}  // namespace harness
