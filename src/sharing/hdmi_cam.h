#pragma once

#include <memory>

class CMirrorCtrl;

// HDMI video sharing: with hdmi_cam on, the captured HDMI pictures that the
// capture puts on the main context's HDMI-camera list are scaled by the 2D
// engine into the MJPEG encoder's input ("hdmicamth") and each JPEG is sent
// to the local client ("hdmicamoutth"), as the client of the sharing server
// (jpgsrv/) asks.

void hdmi_cam_thread();
// The output thread sends for the context its starter holds.
void hdmi_cam_out_thread(std::shared_ptr<CMirrorCtrl> holder);
