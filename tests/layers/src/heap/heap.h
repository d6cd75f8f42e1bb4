// Stands for a heap header in the layering check's planted tree.
#pragma once
