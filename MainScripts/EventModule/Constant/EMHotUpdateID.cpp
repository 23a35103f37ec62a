#include "MainScripts/EventModule/Constant/EMHotUpdateID.h"
