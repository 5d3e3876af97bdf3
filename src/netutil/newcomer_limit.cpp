#include "netutil/newcomer_limit.h"

bool NewcomerLimit::admit(const std::string& address)
{
    std::lock_guard<std::mutex> guard(lock_);
    int& count = waiting_[address];
    if (count >= kPerAddress) return false;
    ++count;
    return true;
}

void NewcomerLimit::settled(const std::string& address)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = waiting_.find(address);
    if (found == waiting_.end()) return;
    if (--found->second <= 0) waiting_.erase(found);
}
