// Listing a message's parameters in the order of its table.
#include "ZelkParser.h"
#include "message/slots.h"

using zelk::message::CParserInternals;

int CParser::GetParamAt(int index, unsigned char* id, unsigned char* type) {
    if (id == nullptr || type == nullptr) return CParserInternals::RefuseNullOutput(*this);
    // The table fills from slot 0 and a received slot is written once its
    // whole head is accepted: while a message arrives, and after its receive
    // failed, the slots past the last head are empty (type 0), and so are
    // all of a header-only message that announced parameters.
    if (index < 0 || index >= m_ParamCount || m_Params[index].Type == 0) return 0;
    *id = m_Params[index].Id;
    *type = m_Params[index].Type;
    return 1;
}
