#pragma once
// Sharing a server with invited people only: making it private, inviting people and withdrawing
// them, giving a newly started worker its people, and telling who has seen the latest export.
// What it decides lasts in private_store; the workers hear of it through the registry.
#include "app/private_store.h"

#include <QProcess>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <functional>

// Whether a server for this folder starts private (or may be: while the store cannot be read,
// every folder that the designer has not decided on this run).
bool folder_is_private(const QString &folder);
// Says, once the window is up, that the store exists but could not be read.
void warn_about_unreadable_store();
// The designer's own key to every private server of this run, for opening its pages from the
// window (remarks at their pins); the pages name its holder "设计师".
QString designer_key();
// Gives a worker just started for `folder` its people, and turns private on when the folder is
// private (it was started closed then, so no one got in meanwhile).
void send_invitations(QProcess *worker, const QString &folder);

// The row's folder as private_store keeps it; nullptr when it was never private.
const private_folder *row_private_folder(std::size_t position);
// Turns private on or off for the row's folder: at once for every server of that folder.
void make_private(const QString &folder, bool on);
// Asks for a name and invites that person to the row's folder with a key of their own.
void invite_someone(std::size_t position);
// Withdraws a person's link at once; it never works again.
void withdraw_person(std::size_t position, const QString &key);

// Takes the pages that invited people loaded from a worker's log into their last visits, which
// are written to the file a moment later (pages come in bursts).
void note_page_visits(QProcess *worker);
// Writes last visits not yet written; the program does so as it ends.
void save_noted_visits();
// The row's tooltip lines while private: each person, their last visit, and whether they have
// seen the latest export. Empty while not private.
QString private_tooltip(std::size_t position);

// Asks for the name of someone to invite; empty when cancelled. A stand-in may answer (window_seam.h).
QString ask_for_name(QWidget *parent);
