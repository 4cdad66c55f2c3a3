// What root's console, acting for another account, shows that account in its pickers: only what
// the account itself could list and reach. Root's console works for the account as the account
// would, so no folder or file the account may not see ends up in its selection or as its
// restore folder.
#pragma once

#include <string>
#include <unordered_map>

#include "FileIdentity.h"
#include "UserFolders.h"

// The listings of one picker: the account's rights are looked up once, and whether the account
// may list a folder is asked once per folder.
class TAccountListing {
 public:
  explicit TAccountListing(const TUserAccount& Account);
  // Whether the account may see Path in a listing: it may list Path's folder and reach Path
  // itself, both checked with its rights. Always true for a process that is not root or that is
  // the account (it lists with its own rights); "/" is always shown. False when the account's
  // rights cannot be taken.
  bool MayReach(const std::string& Path);

 private:
  bool FOwnRights;
  TAccountRights FRights;
  std::unordered_map<std::string, bool> FListable;  // by folder, with its trailing delimiter
};

// TAccountListing's answer for one path.
bool AccountMayReach(const TUserAccount& Account, const std::string& Path);
