#include "Models/RegionFlag.hpp"

#include <QList>
#include <QStringView>

#include <array>
#include <initializer_list>

namespace mirevo {
namespace {

struct Rule {
  const char* code;  // ISO region code; the flag is its two regional indicators
  std::initializer_list<const char*> keywords;
};

// Order matters: the first rule with a matching keyword wins.
const std::array<Rule, 36> kRules{{
    {"HK", {"hong kong", "hongkong", "香港", "hkg", "hk"}},
    {"TW", {"taiwan", "台湾", "台灣", "tpe", "tw"}},
    {"MO", {"macau", "macao", "澳门", "澳門", "mo"}},
    {"CN", {"china", "中国", "大陸", "大陆", "shanghai", "beijing", "上海", "北京", "深圳", "广州", "cn"}},
    {"JP", {"japan", "tokyo", "osaka", "日本", "东京", "大阪", "tyo", "nrt", "jp"}},
    {"KR", {"korea", "seoul", "韩国", "韓國", "首尔", "icn", "kr"}},
    {"SG", {"singapore", "新加坡", "sin", "sg"}},
    {"MY", {"malaysia", "马来西亚", "馬來西亞", "kul", "my"}},
    {"TH", {"thailand", "bangkok", "泰国", "泰國", "bkk", "th"}},
    {"VN", {"vietnam", "越南", "sgn", "vn"}},
    {"PH", {"philippines", "菲律宾", "菲律賓", "mnl", "ph"}},
    {"ID", {"indonesia", "印尼", "印度尼西亚", "jkt", "id"}},
    {"IN", {"india", "mumbai", "印度", "bom", "in"}},
    {"AE", {"dubai", "uae", "阿联酋", "迪拜", "dxb", "ae"}},
    {"TR", {"turkey", "istanbul", "土耳其", "ist", "tr"}},
    {"RU", {"russia", "moscow", "俄罗斯", "俄羅斯", "mow", "ru"}},
    {"US", {"united states", "america", "美国", "美國", "usa", "los angeles", "san jose",
            "san francisco", "seattle", "chicago", "dallas", "miami", "new york", "atlanta",
            "ashburn", "buffalo", "洛杉矶", "硅谷", "圣何塞", "西雅图", "芝加哥", "达拉斯", "纽约",
            "sjc", "sfo", "sea", "chi", "dfw", "mia", "nyc", "iad", "lax", "us"}},
    {"CA", {"canada", "toronto", "vancouver", "加拿大", "yyz", "yvr", "ca"}},
    {"GB", {"united kingdom", "britain", "london", "英国", "英國", "lon", "uk", "gb"}},
    {"DE", {"germany", "frankfurt", "berlin", "德国", "德國", "fra", "de"}},
    {"FR", {"france", "paris", "法国", "法國", "cdg", "fr"}},
    {"NL", {"netherlands", "amsterdam", "荷兰", "荷蘭", "ams", "nl"}},
    {"IT", {"italy", "milan", "rome", "意大利", "mxp", "it"}},
    {"ES", {"spain", "madrid", "西班牙", "mad", "es"}},
    {"CH", {"switzerland", "zurich", "瑞士", "zrh", "ch"}},
    {"SE", {"sweden", "stockholm", "瑞典", "arn", "se"}},
    {"NO", {"norway", "oslo", "挪威", "osl", "no"}},
    {"PL", {"poland", "warsaw", "波兰", "波蘭", "waw", "pl"}},
    {"IE", {"ireland", "dublin", "爱尔兰", "愛爾蘭", "dub", "ie"}},
    {"AU", {"australia", "sydney", "melbourne", "澳大利亚", "澳洲", "syd", "mel", "au"}},
    {"NZ", {"new zealand", "auckland", "新西兰", "紐西蘭", "akl", "nz"}},
    {"BR", {"brazil", "sao paulo", "巴西", "gru", "br"}},
    {"AR", {"argentina", "buenos aires", "阿根廷", "eze", "ar"}},
    {"MX", {"mexico", "墨西哥", "mex", "mx"}},
    {"IL", {"israel", "tel aviv", "以色列", "tlv", "il"}},
    {"ZA", {"south africa", "johannesburg", "南非", "jnb", "za"}},
}};

bool isRegionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

QString flagOf(const char* code) {
  const char32_t scalars[2] = {char32_t(0x1F1E6 + (code[0] - 'A')), char32_t(0x1F1E6 + (code[1] - 'A'))};
  return QString::fromUcs4(scalars, 2);
}

// Short plain keywords ("hk", "in") match whole tokens only, so "Chkpoint" is no Hong Kong node.
bool isTokenKeyword(const QString& k) {
  if (k.size() >= 4) return false;
  for (QChar c : k)
    if (!(c.isDigit() && c.unicode() < 128) && !(c.unicode() < 128 && c.isLetter())) return false;
  return true;
}

QList<QString> tokensOf(const QString& lower) {
  QList<QString> tokens;
  QString current;
  const QList<uint> scalars = lower.toUcs4();
  for (uint c : scalars) {
    if (QChar::isLetterOrNumber(c)) {
      current += QString::fromUcs4(reinterpret_cast<const char32_t*>(&c), 1);
    } else if (!current.isEmpty()) {
      tokens.append(current);
      current.clear();
    }
  }
  if (!current.isEmpty()) tokens.append(current);
  return tokens;
}

}  // namespace

bool RegionFlag::startsWithFlag(const QString& name) {
  const QList<uint> scalars = name.trimmed().left(4).toUcs4();
  return scalars.size() >= 2 && isRegionalIndicator(scalars[0]) && isRegionalIndicator(scalars[1]);
}

QString RegionFlag::emoji(const QString& name) {
  const QString trimmed = name.trimmed();
  if (trimmed.isEmpty()) return kFallback;
  if (startsWithFlag(trimmed)) return trimmed.left(4);
  const QString lower = trimmed.toLower();
  const QList<QString> tokens = tokensOf(lower);
  for (const Rule& rule : kRules) {
    for (const char* raw : rule.keywords) {
      const QString keyword = QString::fromUtf8(raw).toLower();
      if (keyword.isEmpty()) continue;
      const bool hit = isTokenKeyword(keyword) ? tokens.contains(keyword) : lower.contains(keyword);
      if (hit) return flagOf(rule.code);
    }
  }
  return kFallback;
}

QString RegionFlag::menuTitle(const QString& name) {
  const QString trimmed = name.trimmed();
  if (startsWithFlag(trimmed)) return trimmed;
  return emoji(trimmed) + QLatin1Char(' ') + trimmed;
}

}  // namespace mirevo
