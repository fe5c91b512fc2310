/*
 * Turns a right number into fixed words through a plain switch; a new right needs its own case
 * here.
 */
#include "host/right_names.h"

std::string rightDescription(int right) {
  switch (right) {
    case 13:
      return "read realms";
    case 14:
      return "change realms";
    case 45:
      return "query principals";
    case 46:
      return "change principals";
    case 47:
      return "authenticate";
    case 48:
      return "read and clear failed-login counts";
    default:
      return std::string();
  }
}
