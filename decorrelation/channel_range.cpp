/*
 * Defines three shared globals: a zero flag, default ranges, identity order.
 */
#include "decorrelation/channel_range.h"

int g_bSingleChannel = 0;
ChannelRange g_channelRanges[3];
int channelOrder[3] = {0, 1, 2};
