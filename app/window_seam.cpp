/*
 * Holds the one window_seam, made when first asked for.
 */
#include "app/window_seam.h"

window_seam &seam()
{
    static window_seam surroundings;
    return surroundings;
}
