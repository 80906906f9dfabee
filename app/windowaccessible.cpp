/*
 * Supplies Qt with accessible interfaces for two window classes, picked by class name when Qt asks
 * the installed factory about an object.
 */
#include "app/windowaccessible.h"

#include "app/alertbox.h"

#include "controls/accessible.h"

#include <QAccessibleWidget>

namespace {

class TAlertAccessible : public QAccessibleWidget {
public:
    explicit TAlertAccessible(TAlertBox* Box) : QAccessibleWidget(Box, QAccessible::AlertMessage) {}

    QString text(QAccessible::Text Kind) const override
    {
        // Read from the label at each query, so a changed alert text needs no update here.
        if (Kind == QAccessible::Description)
            return static_cast<TAlertBox*>(widget())->Texte()->text();
        return QAccessibleWidget::text(Kind);
    }
};

QAccessibleInterface* Factory(const QString& ClassName, QObject* Object)
{
    if (!Object || !Object->isWidgetType())
        return nullptr;
    if (ClassName == QLatin1String("TAlertBox"))
        return new TAlertAccessible(static_cast<TAlertBox*>(Object));
    if (ClassName == QLatin1String("TSentrel"))
        return new QAccessibleWidget(static_cast<QWidget*>(Object), QAccessible::Window);
    // Null lets Qt try its other factories, then the object's base class names.
    return nullptr;
}

}  // namespace

void InstallWindowsAccessibility()
{
    InstallAccessibleFactoryOnce(Factory);
}
