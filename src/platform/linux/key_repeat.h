// Tells the first press of a held key from the presses the keyboard's auto-repeat adds. With the
// server's detectable auto-repeat a held key repeats its presses alone; without it, each repeat
// comes as a release and a press at the same server time, which this filter also sees through.
#pragma once

#include <map>

namespace quorvanta::platform::linux_x11 {

class KeyRepeatFilter {
 public:
  // A press of the key at the server time; true when it starts a hold.
  bool Press(unsigned key, unsigned long time) {
    Key& k = keys_[key];
    bool repeat = k.down || (k.released && k.releaseTime == time);
    k.down = true;
    return !repeat;
  }
  void Release(unsigned key, unsigned long time) {
    Key& k = keys_[key];
    k.down = false;
    k.released = true;
    k.releaseTime = time;
  }

 private:
  struct Key {
    bool down = false;
    bool released = false;
    unsigned long releaseTime = 0;
  };
  std::map<unsigned, Key> keys_;
};

}  // namespace quorvanta::platform::linux_x11
