#pragma once
// 发到群聊…: which group robot a server's folder tells of new remarks (its kind, webhook address,
// signing secret where the platform has one, how often, and whether everyone is mentioned), with
// 发送测试消息, which shows the platform's own answer.
#include <cstddef>

void show_chat_dialog(std::size_t position);
