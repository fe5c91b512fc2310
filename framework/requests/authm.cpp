/*
 * Defines the virtual destructors of both request interfaces out of line.
 */
#include "framework/requests/authm.h"

QORAuthMBase::~QORAuthMBase() = default;

QORAuthM::~QORAuthM() = default;
