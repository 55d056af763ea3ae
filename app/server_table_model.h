#pragma once
// What the window's server table shows, as a model of table_row: each row's four cells, the
// tooltip that says how its server is doing, and whether it runs. A row is worked out when the
// rows change or its worker says something, never while it is painted: a tooltip reads the
// remarks' database and the firewall's verdict. It also tells the designer, once per folder, when
// a folder has more open remarks than before.
#include <QAbstractTableModel>
#include <QProcess>
#include <QString>

#include <map>
#include <string>
#include <vector>

class server_table_model final : public QAbstractTableModel {
public:
    explicit server_table_model(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    struct shown_row {
        QString cells[4];
        QString tip;
        bool running = false;
    };

    static shown_row shown_row_of(std::size_t position);
    void add_row(std::size_t position);
    void remove_row(std::size_t position);
    // Shows table_row anew: as many rows, each worked out again.
    void show_rows();
    void show_rows_of(QProcess *worker);
    void note_open_counts();
    void tell_of_new_remarks(QProcess *worker);

    std::vector<shown_row> shown_;
    // The open remarks of each folder as the designer was last told, so that a remark more than
    // before is told once, whichever of the folder's servers said so.
    std::map<std::string, long long> told_open_;
};
