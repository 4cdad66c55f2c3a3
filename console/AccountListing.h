// What root's console, acting for another account, shows that account in its pickers: only what
// the account itself could list and reach. Root's console works for the account as the account
// would, so no folder or file the account may not see ends up in its selection or as its
// restore folder.
#pragma once

#include <string>

#include "UserFolders.h"

// Whether Account may see Path in a listing: it may list Path's folder and reach Path itself,
// both checked with its rights. Always true for a process that is not root or that is Account
// (it lists with its own rights); "/" is always shown. False when the account's rights cannot
// be taken.
bool AccountMayReach(const TUserAccount& Account, const std::string& Path);
