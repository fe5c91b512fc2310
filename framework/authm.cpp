/*
 * Gives both destructors their one out-of-line definition; each only destroys members and bases.
 */
#include "framework/authm.h"

QORAuthMBase::~QORAuthMBase() = default;

QORAuthM::~QORAuthM() = default;
