#include "MainScripts/CSceneConfig.h"
